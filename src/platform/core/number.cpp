#include "platform/core/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "platform/core/quote.h"

namespace platform {
namespace {

using Read = std::expected<std::int64_t, NumberError>;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// True for [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?; sets
// `integral` when there is neither a fraction nor an exponent.
bool IsDecimalNumber(std::string_view s, bool& integral) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t int_start = i;
  i = SkipDigits(s, i);
  bool digits = i > int_start;
  integral = true;
  if (i < s.size() && s[i] == '.') {
    integral = false;
    const size_t frac_start = ++i;
    i = SkipDigits(s, i);
    digits = digits || i > frac_start;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp_start = i;
    i = SkipDigits(s, i);
    if (i == exp_start) return false;
  }
  return i == s.size();
}

// A decimal number, whole or with its fraction dropped.
Read ReadDecimal(std::string_view text) {
  bool integral = false;
  if (!IsDecimalNumber(text, integral)) return std::unexpected(NumberError::kNotNumber);
  // from_chars takes no "+"; the grammar check above allows one.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  const char* end = digits.data() + digits.size();

  if (integral) {
    // Whole numbers go straight to int64 so that large values stay exact.
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec == std::errc::result_out_of_range) return std::unexpected(NumberError::kOutOfRange);
    if (ec != std::errc() || ptr != end) return std::unexpected(NumberError::kNotNumber);
    return value;
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not say which way it fell out: underflow ("1e-400")
    // truncates to zero, overflow is an error. strtod tells them apart.
    const std::string copy(digits);
    const double approx = std::strtod(copy.c_str(), nullptr);
    if (std::abs(approx) < 1) return 0;
    return std::unexpected(NumberError::kOutOfRange);
  }
  if (ec != std::errc() || ptr != end) return std::unexpected(NumberError::kNotNumber);
  const double whole = std::trunc(value);
  // [-2^63, 2^63): both bounds are exact doubles.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
    return std::unexpected(NumberError::kOutOfRange);
  }
  return static_cast<std::int64_t>(whole);
}

// The YAML 1.1 forms with a base prefix or a leading zero; nullopt when the
// text is not one of them (it may still be a decimal number: "09", "0.5").
std::optional<Read> ReadPrefixed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() < 2 || s[0] != '0') return std::nullopt;
  int base = 8;
  std::string_view digits = s.substr(1);
  if (s.size() > 2) {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        digits = s.substr(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        digits = s.substr(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        digits = s.substr(2);
        break;
      default:
        break;
    }
  }
  std::uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, base);
  if (ptr != end) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return std::unexpected(NumberError::kOutOfRange);
  }
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::expected<std::int64_t, NumberError> ReadInteger(std::string_view text, IntegerForms forms) {
  if (forms == IntegerForms::kDecimal) return ReadDecimal(text);
  std::string plain;
  for (char c : text) {
    if (c != '_') plain += c;
  }
  if (std::optional<Read> prefixed = ReadPrefixed(plain)) return *prefixed;
  return ReadDecimal(plain);
}

Result<std::int64_t> ParseInteger(std::string_view text, IntegerForms forms) {
  const auto value = ReadInteger(text, forms);
  if (value) return *value;
  const std::string_view why =
      value.error() == NumberError::kOutOfRange
          ? "out of range"
          : (forms == IntegerForms::kDecimal ? "expected a decimal number" : "expected an integer");
  return Fail(ErrorCode::kInvalidInput, "invalid number {}: {}", Quote(text), why);
}

}  // namespace platform
