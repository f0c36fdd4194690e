#pragma once

// Texts from outside (table names, the server's error messages, which often
// repeat a name) as the collector's log lines show them: a line feed or an
// escape sequence in a table name must not start a line of its own or move
// the terminal's cursor, or anyone allowed to create a table could write
// lines that look like the exporter's.

#include <string>
#include <string_view>

namespace metrics {

// True when `text` holds a character that a log line must not carry as it
// is: a control character (C0, DEL, C1), a line or paragraph separator, or a
// byte that is not valid UTF-8.
bool HoldsControls(std::string_view text);

// A table name for a log line: as it is, or in double quotes with its
// special characters escaped (platform::Quote) when it HoldsControls.
std::string LoggedName(std::string_view table);

// `text` with each character that HoldsControls finds escaped as
// platform::Quote escapes it, and nothing else changed.
std::string EscapeControls(std::string_view text);

}  // namespace metrics
