/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing consumes number
 * and unit pairs from the front, adds them up as an unsigned magnitude and applies the sign last,
 * so that the most negative value can be read too. Formatting also works on the magnitude but
 * fills a buffer from the back, smallest unit first and the sign at the end.
 */
#include "platform/core/duration.h"

#include <cstdint>
#include <limits>

namespace platform {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// Names are compared whole, so "m" and "ms" cannot be confused and the order does not matter. No
// unit is 0 nanoseconds, which lets the parser use 0 for "not found".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> Invalid(std::string_view text, std::string_view why) {
  return Fail("invalid duration \"{}\": {}", text, why);
}

// Reads leading digits into `value`; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& value) {
  size_t i = 0;
  value = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Keeps the next step from wrapping around in 64 bits. The check after it sets the real limit,
    // which lets 2^63 itself through for negative durations.
    if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading fraction digits; digits beyond what fits are dropped.
void LeadingFraction(std::string_view& s, uint64_t& fraction, double& scale) {
  size_t i = 0;
  fraction = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Dropped digits are still consumed, so that the unit comes next. The scale stops growing with
    // the fraction, which keeps their ratio right: ".25" gives 25 and 100.
    if (overflow) continue;
    if (fraction > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    fraction = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well.
  if (s == "0") return Duration{0};
  if (s.empty()) return Invalid(text, "empty");

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(text, "expected a number");
    uint64_t whole = 0;
    const size_t before = s.size();
    if (!LeadingInt(s, whole)) return Invalid(text, "out of range");
    const bool had_whole = s.size() != before;
    uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, fraction, scale);
      had_fraction = s.size() != at;
    }
    // "1.s" and ".5s" are accepted, but a lone point has no digits on either side.
    if (!had_whole && !had_fraction) return Invalid(text, "expected a number");

    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    // The unit runs up to the next digit or point, spaces included, so "1h 30m" fails on the
    // unknown unit "h ".
    if (unit_len == 0) return Invalid(text, "missing unit");
    const std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = u.nanos;
    }
    if (unit == 0) return Fail("invalid duration \"{}\": unknown unit \"{}\"", text, unit_name);

    // Dividing first keeps the product below from wrapping.
    if (whole > kMaxMagnitude / unit) return Invalid(text, "out of range");
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 to 3.6e12. The cast drops anything below a
      // nanosecond, so "0.5ns" gives 0.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return Invalid(text, "out of range");
    }
    total += value;
    if (total > kMaxMagnitude) return Invalid(text, "out of range");
  }
  // Unsigned subtraction is well defined even for 2^63, which becomes INT64_MIN. The positive side
  // ends one lower, hence the check that follows.
  if (negative) return Duration{static_cast<int64_t>(0 - total)};
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Invalid(text, "out of range");
  }
  return Duration{static_cast<int64_t>(total)};
}

namespace {

// Writes v / 10^prec with its fraction trimmed of trailing zeros into the
// front of buf (which is filled from the back); returns the new start and v
// divided by 10^prec.
size_t FormatFraction(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  // Turns true at the first nonzero digit from the right. With v = 1500000 and prec = 6, five
  // zeros are skipped, ".5" is written and 1 is left; if all digits are zero, no point is written
  // either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Large enough for the longest result, "-2562047h47m16.854775808s", at 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool negative = n < 0;
  // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit int64_t.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  // Below one second the unit is chosen so that the number before the point is not zero: 1500000
  // prints as "1.5ms".
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      w -= 1;  // "µ" is two bytes
      // The second byte goes in first because the buffer fills backwards; w ends on the first
      // byte.
      buf[w--] = '\xB5';
      buf[w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // u is passed by value and also receives the quotient, leaving the whole part for FormatInt.
    w = FormatFraction(buf, w, u, prec, u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9, u);
    // Here u holds whole seconds: 90 writes "30s", then "1m" in front. Smaller units are kept even
    // when zero, and hours are not split into days, so a week reads "168h0m0s".
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace platform
