#pragma once

// The file line format:
//   [INFO] 2024-05-01T10:20:30.5+08:00  [/src/server/server.cpp:118]: key=value  message
// Text, time, boolean and integer fields are written raw; other fields (errors)
// are left out.

#include <string>

#include "logger/record.h"

namespace logger {

// Appends the entry's file line, line feed included.
void AppendFileLine(std::string& out, const Record& record);

}  // namespace logger
