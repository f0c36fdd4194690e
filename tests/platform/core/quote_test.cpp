#include "platform/core/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Quote, EscapesLikeQuotedStrings) {
  struct Case {
    std::string_view in, want;
  };
  // The explicit length 3 is needed because the text starts with a NUL byte, where a plain literal
  // would end. U+2028 fits the four-digit escape, while U+F0000 needs the eight-digit one.
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Utf8, ValidatesSequences) {
  EXPECT_TRUE(IsValidUtf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xC3"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));      // overlong
  // Long ASCII runs are passed over in steps: a bad or a good sequence at
  // any place after them is still found.
  const std::string ascii = "orders_of_twenty_bytes";
  for (size_t at = 0; at <= ascii.size(); ++at) {
    SCOPED_TRACE(at);
    std::string text = ascii;
    EXPECT_TRUE(IsValidUtf8(text.insert(at, "\xC3\xA9")));
    text = ascii;
    EXPECT_FALSE(IsValidUtf8(text.insert(at, "\xC3")));
    text = ascii;
    EXPECT_FALSE(IsValidUtf8(text.insert(at, "\x80")));
  }
  EXPECT_TRUE(IsValidUtf8(ascii));
}

}  // namespace
}  // namespace platform
