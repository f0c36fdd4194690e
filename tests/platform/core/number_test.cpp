/*
 * Checks ParseInteger in its default decimal reading and in the wider kYaml11 one, through tables
 * that pair a text with its value or with the reason for refusal. The form matters for the same
 * text: "0x10" and "1_000" are refused by default, while kYaml11 takes prefixes and separators.
 */
#include "platform/core/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/result_matchers.h"

namespace platform {
namespace {

TEST(ParseInteger, ReadsDecimalFloatingPointAndDropsTheFraction) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // The exponent applies before the fraction is dropped, so "2.5e1" is 25 and "5e-1", being 0.5,
  // is 0. Dropping goes toward zero: "-2.9" gives -2, not -3. A leading zero means nothing here,
  // and a value as tiny as "1e-400" is 0, not a range error.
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
    ASSERT_THAT(got, platform::testing::IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseInteger, RejectsOtherTextNamingIt) {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // Malformed text and well-formed text beyond int64 get different reasons. "9223372036854775808"
  // is one above the maximum, though its negative is accepted. Blanks are not trimmed.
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
    EXPECT_THAT(
        got, platform::testing::HasError(fmt::format("invalid number \"{}\": {}", c.text, c.why)));
  }
}

// The settings file's forms: YAML 1.1 prefixes and separators, the same
// decimal reading, fraction dropped, and the same range.
TEST(ParseInteger, Yaml11FormsAddPrefixesAndSeparators) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // A leading 0 makes "010" octal, 8, but "09" has a digit octal lacks and is read as decimal 9.
  // "-0x8000000000000000" has the magnitude 2^63, which fits only with its minus sign, so the
  // range depends on the sign.
  const Case cases[] = {
      {"0x1F", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"010", 8},
      {"0b101", 5},
      {"09", 9},
      {"1_000", 1000},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"0.5", 0},
      {"0", 0},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ParseInteger(c.text, IntegerForms::kYaml11),
                platform::testing::IsOkAndHolds(c.want));
  }
  // Malformed text gets a different reason in this form: "expected an integer".
  const std::string_view refused[] = {"0x", "abc", "1e", "0xG"};
  for (std::string_view text : refused) {
    EXPECT_THAT(ParseInteger(text, IntegerForms::kYaml11),
                platform::testing::HasError(
                    fmt::format("invalid number \"{}\": expected an integer", text)));
  }
  // Without the minus sign, 2^63 is one more than the maximum.
  EXPECT_THAT(ParseInteger("0x8000000000000000", IntegerForms::kYaml11),
              platform::testing::HasError("invalid number \"0x8000000000000000\": out of range"));
}

}  // namespace
}  // namespace platform
