#pragma once

#include <string>
#include <string_view>

namespace platform {

// Double-quotes a text, escaping quotes, backslashes, control characters,
// bytes that are not valid UTF-8 and unprintable characters, as "%q" prints.
std::string Quote(std::string_view text);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length in bytes, or, for a byte that does not start a valid sequence,
// U+FFFD with length 1 and `valid` false.
struct Rune {
  char32_t value;
  int length;
  bool valid;
};
Rune DecodeRune(std::string_view s);

// True when the whole text is valid UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace platform
