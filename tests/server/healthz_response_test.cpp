/*
 * Pins the exact text EncodeHealthz returns: a one-line JSON object with status before message, a
 * closing newline, and the same escaping for both strings.
 */
#include "server/healthz_response.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(EncodeHealthz, DefaultBody) {
  EXPECT_EQ(EncodeHealthz("ok", "tablerow_exporter is running normally."),
            "{\"status\":\"ok\",\"message\":\"tablerow_exporter is running normally.\"}\n");
}

TEST(EncodeHealthz, EscapesLikeAnHtmlSafeJsonEncoder) {
  struct Case {
    std::string_view in, want;
  };
  // The control-character input passes its length, 5, because a string_view made from the bare
  // literal would stop at the leading NUL and be empty.
  const Case cases[] = {
      {"", R"("")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character to JSON
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff\xC3(", R"("bad\ufffd\ufffd(")"},    // each stray byte on its own
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(std::string(c.in)));
    // One input serves as both arguments, so each case proves the escaping of both fields at once.
    EXPECT_EQ(EncodeHealthz(c.in, c.in),
              "{\"status\":" + std::string(c.want) + ",\"message\":" + std::string(c.want) + "}\n");
  }
}

}  // namespace
}  // namespace server
