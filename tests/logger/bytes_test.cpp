/*
 * Pins down ParseBytes, which turns a written size such as "10 MiB" into a byte count or an error.
 * Tables of inputs are run in a loop: one for spellings and rounding, one that crosses the units
 * with both letter cases, one for the exact error texts. SCOPED_TRACE puts the input into a
 * failure's output, since the rows share one assertion line.
 */
#include "logger/bytes.h"

#include <gtest/gtest.h>

#include "support/result_matchers.h"

namespace logger {
namespace {

TEST(ParseBytesTest, Sizes) {
  struct Case {
    std::string in;
    uint64_t want;
  };
  // Commas are dropped wherever they stand in the number, so "1,,0,0.5" reads as 100.5 and gives
  // 100 whole bytes. 18EB still fits because 2^64 is about 18.4e18.
  const Case cases[] = {
      {"10MB", 10'000'000},
      {"10mb", 10'000'000},
      {"10 Mb", 10'000'000},
      {"10MB ", 10'000'000},
      {"10MiB", 10'485'760},
      {"10 MiB", 10'485'760},
      {"1,024KB", 1'024'000},
      {"1.5k", 1500},
      {"0.5", 0},
      {"0", 0},
      {"42", 42},
      {"7b", 7},
      {".5k", 500},
      {"5.kb", 5000},
      {"1,,0,0.5", 100},
      {"2\tGi\n", 2147483648},
      {"1\xe2\x84\xaa"
       "B",
       1000},                                   // Kelvin sign lower-cases to k
      {"0." + std::string(400, '0') + "1", 0},  // below the smallest double
      {"15EiB", 15ull << 60},
      {"18EB", 18'000'000'000'000'000'000ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseBytes(c.in);
    // A failed result has no value to read, so this must stop the test before the dereference
    // below.
    ASSERT_THAT(got, platform::testing::IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseBytesTest, EveryUnitInEitherCase) {
  struct Unit {
    std::string name;
    uint64_t factor;
  };
  // 64-bit constants keep the products below from overflowing: the largest, ki to the sixth, is
  // 2^60, and three times that still fits.
  constexpr uint64_t k = 1000, ki = 1024;
  const Unit units[] = {
      {"", 1},
      {"b", 1},
      {"k", k},
      {"kb", k},
      {"ki", ki},
      {"kib", ki},
      {"m", k * k},
      {"mb", k * k},
      {"mi", ki * ki},
      {"mib", ki * ki},
      {"g", k * k * k},
      {"gb", k * k * k},
      {"gi", ki * ki * ki},
      {"gib", ki * ki * ki},
      {"t", k * k * k * k},
      {"tb", k * k * k * k},
      {"ti", ki * ki * ki * ki},
      {"tib", ki * ki * ki * ki},
      {"p", k * k * k * k * k},
      {"pb", k * k * k * k * k},
      {"pi", ki * ki * ki * ki * ki},
      {"pib", ki * ki * ki * ki * ki},
      {"e", k * k * k * k * k * k},
      {"eb", k * k * k * k * k * k},
      {"ei", ki * ki * ki * ki * ki * ki},
      {"eib", ki * ki * ki * ki * ki * ki},
  };
  for (const auto& u : units) {
    std::string upper = u.name;
    // Works only for lower-case ASCII letters, so a unit name added above must hold nothing else.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    // For "kib" this tries "3kib" and "3 KIB"; for the empty unit, "3" and "3 " with its trailing
    // space.
    for (const std::string& text : {"3" + u.name, "3 " + upper}) {
      SCOPED_TRACE(text);
      const auto got = ParseBytes(text);
      ASSERT_THAT(got, platform::testing::IsOk());
      EXPECT_EQ(*got, 3 * u.factor);
    }
  }
}

TEST(ParseBytesTest, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The number part ends at the first character that cannot belong to it, so a leading space or
  // sign leaves it empty, and "1e3" is 1 with the unit "e3". 16EiB is exactly 2^64, one past the
  // largest result; 18446744073709551615 fits a uint64_t, but its nearest double is 2^64 as well.
  const Case cases[] = {
      {" 10MB", "parsing size number \"\": invalid syntax"},
      {"-1MB", "parsing size number \"\": invalid syntax"},
      {"MB", "parsing size number \"\": invalid syntax"},
      {"", "parsing size number \"\": invalid syntax"},
      {",", "parsing size number \"\": invalid syntax"},
      {".", "parsing size number \".\": invalid syntax"},
      {"1.2.3", "parsing size number \"1.2.3\": invalid syntax"},
      // An Arabic-Indic digit belongs to the number part and spoils it.
      {"\xd9\xa1MB", "parsing size number \"\xd9\xa1\": invalid syntax"},
      {"1\xd9\xa1", "parsing size number \"1\xd9\xa1\": invalid syntax"},
      {std::string(400, '9'),
       "parsing size number \"" + std::string(400, '9') + "\": value out of range"},
      {"10XB", "unhandled size name: xb"},
      {"10 M B", "unhandled size name: m b"},
      {"1e3", "unhandled size name: e3"},
      {"20EB", "too large: 20EB"},
      {"16EiB", "too large: 16EiB"},
      {"18446744073709551615", "too large: 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseBytes(c.in);
    EXPECT_THAT(got, platform::testing::HasError(c.want));
  }
}

}  // namespace
}  // namespace logger
