/*
 * Checks how a text parsed by TextTemplate::Parse renders against a TemplateData record, and the
 * exact message each stage gives when it fails. Cases expected to parse are then executed against
 * the record from Sample(). The two kinds of failure have separate tests because an unknown field
 * passes Parse and surfaces only in Execute.
 */
#include "server/text_template.h"

#include <gtest/gtest.h>

#include "support/result_matchers.h"

namespace server {
namespace {

// Items carry Name and Price but no Title, so a lookup of Title inside a range has nothing to find
// there. Empty and None exist with nothing in them, which must render as nothing rather than count
// as missing.
TemplateData Sample() {
  TemplateData data;
  data.fields = {{"Title", "Menu"}, {"Empty", ""}};
  data.lists["Items"] = {
      TemplateData{.fields = {{"Name", "tea"}, {"Price", "2"}}, .lists = {}},
      TemplateData{.fields = {{"Name", "<cake & cream>"}, {"Price", "4"}}, .lists = {}},
  };
  data.lists["None"] = {};
  return data;
}

TEST(TextTemplate, RendersFieldsRangesAndComments) {
  struct Case {
    std::string_view text, want;
  };
  // The body over None names an unknown field yet succeeds, so fields are looked up only when a
  // body is rendered. The text <cake & cream> comes out unchanged, without HTML escaping.
  const Case cases[] = {
      {"", ""},
      {"plain } { text", "plain } { text"},
      {"{{.Title}}:{{ .Empty }}.", "Menu:."},
      {"{{range .Items}}[{{.Name}}={{.Price}}]{{end}}", "[tea=2][<cake & cream>=4]"},
      {"a{{range .None}}never{{.Missing}}{{end}}b", "ab"},
      {"{{/* a note */}}x", "x"},
      {"{{range .Items}}{{.Name}};{{end}}{{.Title}}", "tea;<cake & cream>;Menu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = TextTemplate::Parse("t", c.text);
    ASSERT_THAT(t, platform::testing::IsOk());
    auto out = t->Execute(Sample());
    ASSERT_THAT(out, platform::testing::IsOk());
    EXPECT_EQ(*out, c.want);
  }
}

TEST(TextTemplate, ReportsParseErrorsWithTheLine) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"x\n{{.Title", "template: page:2: unclosed action"},
      {"{{range .Items}}\n{{.Name}}\n", "template: page:3: unexpected EOF"},
      {"a\n\n{{end}}", "template: page:3: unexpected {{end}}"},
      {"{{ }}", "template: page:1: missing value for command"},
      {"{{len .Items}}", "template: page:1: unsupported action {{len .Items}}"},
      {"{{.}}", "template: page:1: unsupported action {{.}}"},
      {"{{range Items}}{{end}}", "template: page:1: bad range {{range Items}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = TextTemplate::Parse("page", c.text);
    EXPECT_THAT(t, platform::testing::HasError(c.want));
  }
}

TEST(TextTemplate, MissingValueFailsExecution) {
  struct Case {
    std::string_view text, want;
  };
  // The last case names a field that exists but is no list, and gets the same message as an absent
  // one.
  const Case cases[] = {
      {"\n{{.Nope}}", "template: page:2: executing \"page\" at <.Nope>: can't evaluate field Nope"},
      // Inside a range the record is the item, not the top level.
      {"{{range .Items}}{{.Title}}{{end}}",
       "template: page:1: executing \"page\" at <.Title>: can't evaluate field Title"},
      {"{{range .Title}}{{end}}",
       "template: page:1: executing \"page\" at <.Title>: can't evaluate field Title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = TextTemplate::Parse("page", c.text);
    ASSERT_THAT(t, platform::testing::IsOk());
    auto out = t->Execute(Sample());
    EXPECT_THAT(out, platform::testing::HasError(c.want));
  }
}

}  // namespace
}  // namespace server
