#include "platform/cli/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/core/quote.h"

namespace platform::cli {
namespace {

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

std::unexpected<Error> Invalid(std::string_view text, std::string_view why) {
  return Fail("invalid number {}: {}", Quote(text), why);
}

}  // namespace

Result<std::int64_t> ParseInteger(std::string_view text) {
  bool integral = false;
  if (!IsDecimalNumber(text, integral)) return Invalid(text, "expected a decimal number");
  // from_chars takes no "+"; the grammar check above allows one.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  const char* end = digits.data() + digits.size();

  if (integral) {
    // Whole numbers go straight to int64 so that large values stay exact.
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec == std::errc::result_out_of_range) return Invalid(text, "out of range");
    if (ec != std::errc() || ptr != end) return Invalid(text, "expected a decimal number");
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
    return Invalid(text, "out of range");
  }
  if (ec != std::errc() || ptr != end) return Invalid(text, "expected a decimal number");
  const double whole = std::trunc(value);
  // [-2^63, 2^63): both bounds are exact doubles.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
    return Invalid(text, "out of range");
  }
  return static_cast<std::int64_t>(whole);
}

}  // namespace platform::cli
