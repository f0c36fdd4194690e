/*
 * Tests the HTML that NewLandingPage builds and the style sheet it uses when given an empty one.
 * The page tests first assert success, then look for fragments in document order, which leaves the
 * text between fragments unchecked. The last test reads the built-in style sheet as plain text,
 * looking for balanced braces and a keyframes block for the animation names it finds.
 */
#include "server/landpage.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/result_matchers.h"

namespace server {
namespace {

// Checks that `pieces` occur in `page` one after the other, in that order.
void ExpectInOrder(const std::string& page, const std::vector<std::string>& pieces) {
  // Each search starts where the last match ended, so a piece listed twice needs two separate
  // occurrences in the page.
  size_t at = 0;
  for (const auto& piece : pieces) {
    const size_t found = page.find(piece, at);
    // A fatal assertion leaves only this helper, and the calling test goes on. Stopping here also
    // keeps npos out of the sum below, which would wrap round to a small offset.
    ASSERT_NE(found, std::string::npos) << "missing (in order): " << piece << "\npage:\n" << page;
    at = found + piece.size();
  }
}

TEST(NewLandingPage, RendersTheDocument) {
  // The empty first argument selects the built-in style sheet, which the list below expects
  // between the style tags.
  auto page = NewLandingPage("", "tablerow_exporter",
                             {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
  ASSERT_THAT(page, platform::testing::IsOk());
  ExpectInOrder(page->body(),
                {
                    "<!DOCTYPE html>",
                    "<html>",
                    "<head>",
                    R"(<meta charset="UTF-8">)",
                    R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)",
                    R"(<link rel="icon" type="image/x-icon" href="/favicon.ico">)",
                    "<title>tablerow_exporter</title>",
                    "<style>",
                    std::string(DefaultLandingPageCSS()),
                    "</style>",
                    "</head>",
                    "<body>",
                    "<h1>tablerow_exporter</h1>",
                    "<ul>",
                    R"(<li><a href="/metrics">Metrics</a></li>)",
                    R"(<li><a href="/healthz">Health Check</a></li>)",
                    "</ul>",
                    R"(<p class="version">Version: 1.0.0</p>)",
                    "</body>",
                    "</html>",
                });
}

TEST(NewLandingPage, EscapesEveryValueAndKeepsAGivenStyleSheet) {
  // The first link's path tries to break out of its href attribute: its quote must become &#34;
  // and its angle brackets &lt; and &gt; for the link to stay in one piece.
  auto page = NewLandingPage("h1 > b { color: red; } </STYLE><img src=x>", R"(<b>"A&B"</b>)",
                             {{R"(/m"><script>alert(1)</script>)", "<i>X</i>"}, {"/x?a='1'", "'"}},
                             "2.0 <beta>");
  ASSERT_THAT(page, platform::testing::IsOk());
  const std::string& body = page->body();
  ExpectInOrder(
      body,
      {
          "<title>&lt;b&gt;&#34;A&amp;B&#34;&lt;/b&gt;</title>",
          "<style>",
          // Character references mean nothing in a style sheet: only
          // the end tag is defused.
          "h1 > b { color: red; } <\\/STYLE><img src=x>",
          "</style>",
          "<h1>&lt;b&gt;&#34;A&amp;B&#34;&lt;/b&gt;</h1>",
          R"(<li><a href="/m&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;">&lt;i&gt;X&lt;/i&gt;</a></li>)",
          R"(<li><a href="/x?a=&#39;1&#39;">&#39;</a></li>)",
          R"(<p class="version">Version: 2.0 &lt;beta&gt;</p>)",
      });
  // The ordered search skips over text between its pieces, so only a search of the whole page can
  // show that something is absent.
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_EQ(body.find("gradientShift"), std::string::npos) << "built-in style sheet leaked in";
}

TEST(NewLandingPage, NoLinksGivesAnEmptyList) {
  auto page = NewLandingPage("", "n", {}, "v");
  ASSERT_THAT(page, platform::testing::IsOk());
  EXPECT_EQ(page->body().find("<li>"), std::string::npos);
  ExpectInOrder(page->body(), {"<ul>", "</ul>"});
}

TEST(DefaultLandingPageCSS, IsBalancedAndDefinesEveryAnimationItUses) {
  const std::string css(DefaultLandingPageCSS());
  int depth = 0;
  for (char c : css) {
    // For "a{b{}}" the depth runs 1, 2, 1, 0. Testing it at each character also catches "}{",
    // which would still end at 0.
    depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);

  // Captures the first word after the colon, so "animation: pulse 2s" gives "pulse". Later names
  // in a comma-separated list are not seen.
  const std::regex uses(R"(animation:\s*([A-Za-z]+))");
  std::set<std::string> used;
  for (auto it = std::sregex_iterator(css.begin(), css.end(), uses); it != std::sregex_iterator();
       ++it) {
    used.insert((*it)[1]);
  }
  // Comparing the exact set matters: if the pattern matched nothing, the loop below would pass
  // without checking a single name.
  EXPECT_EQ(used, (std::set<std::string>{"bounce", "float", "gradientShift", "pulse"}));
  for (const auto& name : used) {
    EXPECT_NE(css.find("@keyframes " + name + " {"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace server
