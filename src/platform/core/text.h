#pragma once

// ASCII-only text helpers for protocol and template syntax, where only ASCII
// blanks and letters have meaning (Unicode-aware forms are in unicode.h).

#include <string>
#include <string_view>

namespace platform {

// Removes leading and trailing spaces, tabs, carriage returns and line feeds.
inline std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Lower-cases the ASCII letters A-Z and leaves every other byte alone.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace platform
