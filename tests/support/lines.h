#pragma once

// Reading a text line by line, for tests that look at what a program wrote:
// its standard output or error, a log file.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace support {

// Lines of `text` split at '\n', without the line feeds; a final
// unterminated line is included, an empty text has none.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The first line that contains `needle`, or "".
inline std::string LineContaining(std::string_view text, std::string_view needle) {
  for (std::string& line : Lines(text)) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return {};
}

// How many lines contain `needle`.
inline int CountLines(std::string_view text, std::string_view needle) {
  int n = 0;
  for (const std::string& line : Lines(text)) n += line.find(needle) != std::string::npos;
  return n;
}

// Empty when every needle occurs in `text` after the previous one; otherwise
// says which one was missing.
inline std::string FindInOrder(std::string_view text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const std::string& needle : needles) {
    const size_t found = text.find(needle, at);
    if (found == std::string_view::npos) {
      return fmt::format(
          "\"{}\" not found{}", needle,
          text.find(needle) == std::string_view::npos ? "" : " after the previous one");
    }
    at = found + needle.size();
  }
  return {};
}

}  // namespace support
