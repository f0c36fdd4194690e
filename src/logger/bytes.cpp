/*
 * Turns a size text such as 10MB into a number of bytes. ParseBytes splits off the leading digits,
 * points and commas, has ParseNumber check and convert them, then looks up the rest in kUnits and
 * multiplies. The arithmetic is in double, so very large sizes can lose their low digits.
 */
#include "logger/bytes.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "platform/core/quote.h"
#include "platform/core/unicode.h"

namespace logger {
namespace {

constexpr double kK = 1000.0;
constexpr double kKi = 1024.0;

// Names are lower case because the lookup lowers the unit first; the empty name lets a bare number
// count bytes.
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
      // Clearing the flag sends a bad character down the same error path as no digits: 1.2.3 stops
      // at its second point.
      digit = false;
      break;
    }
  }
  if (!digit)
    return platform::Fail("parsing size number {}: invalid syntax", platform::Quote(number));
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; a non-zero digit before the point means at
    // least 1, so it was overflow.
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
    if (!r.valid || !(platform::IsDecimalDigit(r.value) || r.value == '.' || r.value == ',')) break;
    // Commas are dropped wherever they stand, so 1,000 and 10,00 both read as 1000.
    if (r.value != ',') number.append(rest.substr(0, static_cast<size_t>(r.length)));
    rest.remove_prefix(static_cast<size_t>(r.length));
  }

  const auto value = ParseNumber(number);
  if (!value) return std::unexpected(value.error());

  // For 1.5 KiB the rest becomes kib, giving 1.5 * 1024 = 1536.
  const std::string unit = platform::ToLower(platform::TrimSpace(rest));
  for (const auto& [name, factor] : kUnits) {
    if (name != unit) continue;
    const double bytes = *value * factor;
    // Must precede the cast, which is undefined for a double beyond uint64_t; 16eib is exactly
    // 2^64 and is refused.
    if (bytes >= kTwoTo64) return platform::Fail("too large: {}", text);
    return static_cast<uint64_t>(bytes);
  }
  return platform::Fail("unhandled size name: {}", unit);
}

}  // namespace logger
