/*
 * Turns sample values into text by taking the shortest round-trip digits from std::to_chars and
 * laying them out again where fixed notation is called for. Nonzero whole numbers below a million
 * skip that work and print as integers; AppendFloat writes them straight into the caller's string
 * and passes everything else to FormatFloat.
 */
#include "platform/exposition/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace platform::exposition {

void AppendFloat(std::string& out, double value) {
  // The bound keeps the cast to int64_t in range and turns away NaN and the infinities. It agrees
  // with the exponent limit of 6 in FormatFloat: 999999 is written as an integer, 1000000 goes on
  // to become "1e+06".
  if (value != 0 && std::fabs(value) < 1e6 && value == std::trunc(value)) {
    char digits[24];
    const char* end =
        std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(value)).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
    return;
  }
  out += FormatFloat(value);
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return "0";
  // Row counts and most other samples are whole numbers below a million: their
  // shortest digits are the integer itself.
  if (std::fabs(value) < 1e6 && value == std::trunc(value)) {
    return std::to_string(static_cast<int64_t>(value));
  }

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+06".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer size
  const std::string_view sci(buf, static_cast<size_t>(end - buf));

  const size_t e_pos = sci.find('e');
  const bool negative = sci.front() == '-';
  const std::string_view mantissa = sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0));
  int exponent = 0;
  // Starts two past the 'e' because std::from_chars accepts no plus sign; the next line applies
  // the sign, so "e-05" reads as 5 and becomes -5.
  std::from_chars(sci.data() + e_pos + 2, sci.data() + sci.size(), exponent);
  if (sci[e_pos + 1] == '-') exponent = -exponent;

  if (exponent < -4 || exponent >= 6) return std::string(sci);

  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 1234.5 arrives as "1.2345e+03": digits "12345" and point 4 give "1234", ".", "5". For 0.00012
  // the exponent is -4 and point is -3, so three zeros go between "0." and "12".
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace platform::exposition
