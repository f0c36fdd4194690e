#include "platform/core/unicode.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Unicode, ToLowerMapsEveryScript) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"DeBuG", "debug"},
      {"\xd4\xb1\xd4\xb2 DEBU\xc4\x9e \xc7\x84", "\xd5\xa1\xd5\xa2 debu\xc4\x9f \xc7\x86"},
      {"\xe2\x84\xaa"
       "B",
       "kb"},                                    // Kelvin sign
      {"\xc4\xb0", "i"},                         // capital I with dot
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, outside the BMP
      {"A\xff", "a\xef\xbf\xbd"},                // invalid byte: U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLower(c.in), c.want);
  }
}

TEST(Unicode, TrimSpaceStripsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r mb \r\n", "mb"},
      {"\xc2\xa0\xe3\x80\x80m b\xc2\x85\xe2\x80\xa8", "m b"},  // NBSP, ideographic, NEL, LS
      {"\xe2\x80\x8bmb", "\xe2\x80\x8bmb"},  // zero-width space is a format character
      {"mb\xff ", "mb\xff"},                 // an invalid byte stops the trim
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform
