/*
 * Tests the conversion of decimal text to a 64-bit integer, with one table of accepted spellings
 * and one of refused ones. Accepted text may have a sign, a fraction and an exponent. Refused text
 * is either malformed or out of range, and the error has to quote the input and say which.
 */
#include "platform/cli/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/result_matchers.h"

namespace platform::cli {
namespace {

TEST(ParseInteger, ReadsDecimalFloatingPointAndDropsTheFraction) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // The exponent applies before the fraction is dropped: "2.5e1" is 25, where cutting first would
  // give 20. Dropping goes toward zero, so "-2.9" is -2 and not -3. A value too small for a
  // double, "1e-400", becomes 0 and is no error.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"2.5e1", 25},
      {"5e-1", 0},
      {".5", 0},
      {"7.", 7},
      {"007", 7},
      {"1e-400", 0},
      // Whole numbers stay exact even where a double could not hold them.
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9.223372036854775808e18", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseInteger(c.text);
    // Stops here on a failed parse, because the next line reads the value.
    ASSERT_THAT(got, platform::testing::IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseInteger, RejectsOtherTextNamingIt) {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // The range is lopsided: 9223372036854775808 is one above the maximum and refused, while the
  // same digits with a minus sign are the minimum and accepted above.
  const Case cases[] = {
      {"", "expected a decimal number"},
      {"abc", "expected a decimal number"},
      {"0x10", "expected a decimal number"},
      {"inf", "expected a decimal number"},
      {"nan", "expected a decimal number"},
      {"1e", "expected a decimal number"},
      {".", "expected a decimal number"},
      {"1.2.3", "expected a decimal number"},
      {" 1", "expected a decimal number"},
      {"1 ", "expected a decimal number"},
      {"--1", "expected a decimal number"},
      {"1_000", "expected a decimal number"},
      {"9223372036854775808", "out of range"},
      {"9.3e18", "out of range"},
      {"-1e19", "out of range"},
      {"1e400", "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseInteger(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), fmt::format("invalid number \"{}\": {}", c.text, c.why));
  }
}

}  // namespace
}  // namespace platform::cli
