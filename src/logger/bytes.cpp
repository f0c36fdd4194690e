#include "logger/bytes.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "logger/text_case.h"
#include "platform/core/quote.h"

namespace logger {
namespace {

// The zero of every run of ten decimal digits outside ASCII. A digit from one
// of them belongs to the number part of a size but makes it invalid.
constexpr std::array<char32_t, 64> kDigitZeros{
    0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,
    0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
    0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0,
    0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
    0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1E140, 0x1E2F0,
    0x1E4F0, 0x1E950, 0x1FBF0, 0x0030};

bool IsDecimalDigit(char32_t c) {
  if (c >= 0x1D7CE && c <= 0x1D7FF) return true;  // five mathematical digit sets
  for (const char32_t zero : kDigitZeros) {
    if (c >= zero && c < zero + 10) return true;
  }
  return false;
}

constexpr double kK = 1000.0;
constexpr double kKi = 1024.0;

constexpr std::array<std::pair<std::string_view, double>, 26> kUnits{{
    {"", 1},
    {"b", 1},
    {"k", kK},
    {"kb", kK},
    {"ki", kKi},
    {"kib", kKi},
    {"m", kK* kK},
    {"mb", kK* kK},
    {"mi", kKi* kKi},
    {"mib", kKi* kKi},
    {"g", kK* kK* kK},
    {"gb", kK* kK* kK},
    {"gi", kKi* kKi* kKi},
    {"gib", kKi* kKi* kKi},
    {"t", kK* kK* kK* kK},
    {"tb", kK* kK* kK* kK},
    {"ti", kKi* kKi* kKi* kKi},
    {"tib", kKi* kKi* kKi* kKi},
    {"p", kK* kK* kK* kK* kK},
    {"pb", kK* kK* kK* kK* kK},
    {"pi", kKi* kKi* kKi* kKi* kKi},
    {"pib", kKi* kKi* kKi* kKi* kKi},
    {"e", kK* kK* kK* kK* kK* kK},
    {"eb", kK* kK* kK* kK* kK* kK},
    {"ei", kKi* kKi* kKi* kKi* kKi* kKi},
    {"eib", kKi* kKi* kKi* kKi* kKi* kKi},
}};

constexpr double kTwoTo64 = 18446744073709551616.0;

// Reads digits with at most one point and at least one digit.
platform::Result<double> ParseNumber(const std::string& number) {
  bool digit = false;
  bool point = false;
  bool significant = false;  // a non-zero digit before the point
  for (const char c : number) {
    if (c >= '0' && c <= '9') {
      digit = true;
      if (c != '0' && !point) significant = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      digit = false;
      break;
    }
  }
  if (!digit)
    return platform::Fail("parsing size number {}: invalid syntax", platform::Quote(number));
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (significant) {
      return platform::Fail("parsing size number {}: value out of range", platform::Quote(number));
    }
    return 0.0;  // too small to tell from zero
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return platform::Fail("parsing size number {}: invalid syntax", platform::Quote(number));
  }
  return value;
}

}  // namespace

platform::Result<uint64_t> ParseBytes(std::string_view text) {
  std::string number;
  std::string_view rest = text;
  while (!rest.empty()) {
    const platform::Rune r = platform::DecodeRune(rest);
    if (!r.valid || !(IsDecimalDigit(r.value) || r.value == '.' || r.value == ',')) break;
    if (r.value != ',') number.append(rest.substr(0, static_cast<size_t>(r.length)));
    rest.remove_prefix(static_cast<size_t>(r.length));
  }

  const auto value = ParseNumber(number);
  if (!value) return std::unexpected(value.error());

  const std::string unit = ToLower(TrimSpace(rest));
  for (const auto& [name, factor] : kUnits) {
    if (name != unit) continue;
    const double bytes = *value * factor;
    if (bytes >= kTwoTo64) return platform::Fail("too large: {}", text);
    return static_cast<uint64_t>(bytes);
  }
  return platform::Fail("unhandled size name: {}", unit);
}

}  // namespace logger
