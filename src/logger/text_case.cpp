/*
 * Works through UTF-8 text one decoded rune at a time. ToLower maps each rune and encodes it
 * again, so the result can differ from the input in length. TrimSpace only narrows its view: the
 * result points into the caller's text and must not outlive it.
 */
#include "logger/text_case.h"

#include "platform/core/quote.h"

namespace logger {
namespace {

bool Between(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }
bool Even(char32_t c) { return c % 2 == 0; }

// Two kinds of range occur: blocks whose small letters lie a fixed distance up, and runs where
// capital and small letter alternate, so the parity tells which one is the capital. From 0x139 to
// 0x148 the capitals are odd: U+0139 becomes U+013A. A rune outside the ranges comes back
// unchanged.
char32_t LowerRune(char32_t c) {
  if (Between(c, 'A', 'Z')) return c + 32;
  if (c < 0x80) return c;
  if (Between(c, 0xC0, 0xDE) && c != 0xD7) return c + 32;
  // Must come before the even-number range below, which would turn U+0130 into U+0131.
  if (c == 0x130) return U'i';
  if (Between(c, 0x100, 0x137) && Even(c)) return c + 1;
  if (Between(c, 0x139, 0x148) && !Even(c)) return c + 1;
  if (Between(c, 0x14A, 0x177) && Even(c)) return c + 1;
  if (c == 0x178) return 0xFF;
  if (Between(c, 0x179, 0x17E) && !Even(c)) return c + 1;
  if (c == 0x386) return 0x3AC;
  if (Between(c, 0x388, 0x38A)) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (Between(c, 0x38E, 0x38F)) return c + 63;
  if (Between(c, 0x391, 0x3AB) && c != 0x3A2) return c + 32;
  if (Between(c, 0x400, 0x40F)) return c + 80;
  if (Between(c, 0x410, 0x42F)) return c + 32;
  if (Between(c, 0x460, 0x481) && Even(c)) return c + 1;
  if (Between(c, 0x48A, 0x4BF) && Even(c)) return c + 1;
  if (Between(c, 0x1E00, 0x1E95) && Even(c)) return c + 1;
  if (Between(c, 0x1EA0, 0x1EFF) && Even(c)) return c + 1;
  if (c == 0x2126) return 0x3C9;  // ohm sign
  if (c == 0x212A) return U'k';   // kelvin sign
  if (c == 0x212B) return 0xE5;   // angstrom sign
  if (Between(c, 0xFF21, 0xFF3A)) return c + 32;
  if (Between(c, 0x10400, 0x10427)) return c + 40;
  return c;
}

// The lead byte carries the top bits and each further byte six more: U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return Between(c, 0x2000, 0x200A);
  }
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const platform::Rune r = platform::DecodeRune(text);
    text.remove_prefix(static_cast<size_t>(r.length));
    AppendUtf8(out, r.valid ? LowerRune(r.value) : char32_t{0xFFFD});
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const platform::Rune r = platform::DecodeRune(text);
    if (!r.valid || !IsSpace(r.value)) break;
    text.remove_prefix(static_cast<size_t>(r.length));
  }
  // From the end: step back over one UTF-8 sequence at a time.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes, as a UTF-8 sequence has no more than four
    // bytes.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const platform::Rune r = platform::DecodeRune(text.substr(start));
    // The rune must fill the whole tail: for a space followed by a stray 0x80 the decoded length
    // is 1 but the tail is 2, so trimming stops and both bytes stay.
    if (!r.valid || static_cast<size_t>(r.length) != text.size() - start || !IsSpace(r.value)) {
      break;
    }
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace logger
