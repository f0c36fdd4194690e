/*
 * Decodes UTF-8 strictly, one sequence at a time, and builds validation and quoting on that
 * decoder. Both loops cut the decoded length off the front of a view, so they end only because
 * non-empty input yields a length of at least 1. At a bad byte validation stops, while quoting
 * escapes that byte and resumes at the next.
 */
#include "platform/core/quote.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "platform/core/unicode.h"

namespace platform {

Rune DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0, 0, false};
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  // The bound is tested before the read, so a sequence cut off by the end of the text fails here.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only encode values below 0x80, which need one byte. C3 A9 gives (3 << 6) |
  // 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    const char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Refuses overlong forms (E0 80 80 would give 0) and surrogates.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t r =
        ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // The lead byte alone is not enough: F4 90 80 80 would give 0x110000.
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  return {static_cast<char32_t>(0xFFFD), 1, false};
}

bool IsValidUtf8(std::string_view s) {
  // ASCII first, eight bytes a step: most names and values are all ASCII.
  while (s.size() >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, s.data(), 8);
    // A high bit marks a non-ASCII byte, whatever the byte order; the word stays for the loops
    // below.
    if ((word & 0x8080808080808080) != 0) break;
    s.remove_prefix(8);
  }
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 0x80) s.remove_prefix(1);
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(static_cast<size_t>(r.length));
  }
  return true;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    const std::string_view raw = text.substr(0, static_cast<size_t>(r.length));
    text.remove_prefix(static_cast<size_t>(r.length));
    // Tests the flag, not the value: a U+FFFD really in the text is valid, with length 3.
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(raw[0]));
      continue;
    }
    switch (r.value) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintable(r.value)) {
      out += raw;
    } else if (r.value < 0x20 || r.value == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.value));
    } else if (r.value <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.value));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace platform
