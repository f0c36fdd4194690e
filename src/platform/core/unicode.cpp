/*
 * Classifies code points by their utf8proc category, and lower-cases or trims UTF-8 text on top of
 * DecodeRune. The two text functions treat malformed bytes differently: ToLower replaces each one,
 * while TrimSpace stops at it and keeps it.
 */
#include "platform/core/unicode.h"

#include <utf8proc.h>

#include "platform/core/quote.h"

namespace platform {
namespace {

utf8proc_category_t Category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

void AppendUtf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The length of the last UTF-8 sequence of `text`, or 0 when it does not
// decode as one character.
size_t LastRuneLength(std::string_view text, char32_t& value) {
  // Tries ever longer tails until one decodes to exactly its own length. For C3 A9, the tail A9 is
  // invalid and the tail of two bytes matches. For "a" followed by a stray 80, the tail of two
  // decodes as "a" with length 1, so the length test rejects it.
  for (size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    const Rune r = DecodeRune(text.substr(text.size() - len));
    if (r.valid && static_cast<size_t>(r.length) == len) {
      value = r.value;
      return len;
    }
  }
  return 0;
}

}  // namespace

bool IsPrintable(char32_t c) {
  // The space belongs to category Zs, which the switch below rejects, so it has to be accepted
  // first.
  if (c == ' ') return true;
  switch (Category(c)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

bool IsSpace(char32_t c) {
  // These are control characters (Cc), not separators, so the category switch would miss them.
  if ((c >= '\t' && c <= '\r') || c == 0x85) return true;
  switch (Category(c)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool IsDecimalDigit(char32_t c) { return Category(c) == UTF8PROC_CATEGORY_ND; }

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    text.remove_prefix(static_cast<size_t>(r.length));
    // The output can outgrow the reserved size: an invalid byte becomes the three bytes of U+FFFD,
    // and a lower-case form may differ in length.
    AppendUtf8(out, r.valid ? static_cast<char32_t>(
                                  utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value)))
                            : char32_t{0xFFFD});
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    if (!r.valid || !IsSpace(r.value)) break;
    text.remove_prefix(static_cast<size_t>(r.length));
  }
  char32_t last = 0;
  // A length of 0 ends the loop, both for text that is now empty and for a malformed tail.
  while (const size_t len = LastRuneLength(text, last)) {
    if (!IsSpace(last)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace platform
