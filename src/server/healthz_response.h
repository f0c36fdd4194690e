#pragma once

#include <string>
#include <string_view>

namespace server {

// The health-check body: {"status":...,"message":...} and a newline, keys in
// that order, no spaces. Strings are escaped as JSON with the HTML-sensitive
// characters <, > and & (and U+2028, U+2029) as \u escapes, so the body is
// safe to embed in a page; bytes that are not UTF-8 become U+FFFD.
std::string EncodeHealthz(std::string_view status, std::string_view message);

// Appends `s` to `out` as a quoted JSON string with the escaping above.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace server
