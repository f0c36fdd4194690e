/*
 * Tests both directions between text and a signed 64-bit count of nanoseconds. Parsing accepts an
 * optional sign followed by number and unit pairs, and an error must quote the refused text.
 * Formatting is compared exactly, up to the ends of the range.
 */
#include "platform/core/duration.h"

#include <gtest/gtest.h>

#include "support/result_matchers.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsEveryUnitSignAndFraction) {
  struct Case {
    std::string_view text;
    Duration want;
  };
  // The bytes C2 B5 are the micro sign in UTF-8, an alternative to the "u" in "us". The last row
  // is exactly the largest Duration.
  const Case cases[] = {
      {"0", 0ns},
      {"1s", 1s},
      {"1h30m", 90min},
      {"0.5h", 30min},
      {"-1.5h", -90min},
      {"+2m", 2min},
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"7ns", 7ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"168h", 168h},
      {"2562047h47m16.854775807s", Duration{INT64_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_THAT(got, platform::testing::IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDuration, RejectsMalformedTextNamingIt) {
  // "5" is refused although "0" is accepted without a unit. The last two entries are just past the
  // maximum, by one nanosecond and by less than an hour.
  const std::string_view bad[] = {
      "", "5", "1x", "s", ".s", "1.5", "--1s", "1s ", " 1s", "9223372036854775808ns", "2562048h"};
  for (auto text : bad) {
    SCOPED_TRACE(text);
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(fmt::format("\"{}\"", text)), std::string::npos)
        << got.error().message();
  }
}

TEST(FormatDuration, PrintsHoursMinutesSeconds) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // Zero units inside a value are kept, as in "1h0m1s". Below one second a single smaller unit is
  // used, so 1500us prints as "1.5ms". The minimum has no positive counterpart in 64 bits, so
  // negating it first would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {168h, "168h0m0s"},
      {1500ms, "1.5s"},
      {1500us, "1.5ms"},
      {500us, "500\xC2\xB5s"},
      {100ns, "100ns"},
      {-90s, "-1m30s"},
      {3601s, "1h0m1s"},
      {Duration{INT64_MIN}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace platform
