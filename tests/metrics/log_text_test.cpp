/*
 * Checks how text is made fit for the log: LoggedName quotes and escapes a name only when it holds
 * a control or an invalid byte, while EscapeControls rewrites controls in a message and adds no
 * quotes.
 */
#include "metrics/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogTextTest, OnlyNamesWithControlsAreQuoted) {
  struct Case {
    std::string name;
    std::string logged;
  };
  const Case cases[] = {
      {"orders", "orders"},
      {"order lines", "order lines"},
      {"we\"ird`\\name", "we\"ird`\\name"},  // no control: as it is
      {"tabellé ✓", "tabellé ✓"},
      {"", ""},
      {"a\nb", "\"a\\nb\""},
      {"a\r\tb", "\"a\\r\\tb\""},
      {"esc\x1b[2Kx", "\"esc\\x1b[2Kx\""},
      {"del\x7f", "\"del\\x7f\""},
      {"c1\xc2\x85", "\"c1\\u0085\""},
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
      {"bad\xff", "\"bad\\xff\""},
      {"q\"\n", "\"q\\\"\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metrics::LoggedName(c.name), c.logged);
  }
}

TEST(LogTextTest, EscapeControlsLeavesEverythingElse) {
  EXPECT_EQ(metrics::EscapeControls("Table 'db.a\"b' doesn't exist"),
            "Table 'db.a\"b' doesn't exist");
  // The double quote and the backslash stay single here, though a control is present; LoggedName
  // would escape that quote.
  EXPECT_EQ(metrics::EscapeControls("Table 'db.a\n2020/01/01 x' \\ \x1b"),
            "Table 'db.a\\n2020/01/01 x' \\ \\x1b");
}

}  // namespace
