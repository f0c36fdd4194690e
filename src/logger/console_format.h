#pragma once

// The console format: no time stamp, no caller.
//   plain:  level=info msg="Server is running" path=/metrics
//   colour: ESC[36mINFO ESC[0m + message padded to 44 characters + fields
// Fields come in ascending order of their keys.

#include <string>
#include <string_view>

#include "logger/record.h"

namespace logger {

// Appends the plain form, line feed included.
void AppendConsolePlain(std::string& out, const Record& record);

// Appends the colour form, line feed included.
void AppendConsoleColour(std::string& out, const Record& record);

// Appends a value bare when it holds only ASCII letters, digits and
// - . _ / @ ^ +, else quoted and escaped; an empty value appends nothing.
void AppendConsoleValue(std::string& out, std::string_view value);

}  // namespace logger
