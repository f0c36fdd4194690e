/*
 * Checks how CheckOptions treats the scrape URI and the insecure flag, through the string it edits
 * in place and the lines it logs. Each call of Lines drains the captured output, so an assertion
 * sees only what was logged since the previous call.
 */
#include "config/check_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/capture_log.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class CheckOptionsTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() { return log_.Lines(); }

  // Built anew with the fixture for each test, so no lines carry over from one test to the next.
  config_test::CaptureLog log_;
};

TEST_F(CheckOptionsTest, KeepsAnAcceptableUriSilently) {
  // The empty string counts as acceptable: it stays empty and logs nothing.
  for (const char* uri : {"", "http://127.0.0.1:3306", "HTTPS://db.example.com/"}) {
    SCOPED_TRACE(uri);
    std::string scrape_uri = uri;
    config::CheckOptions(scrape_uri, false);
    EXPECT_EQ(scrape_uri, uri);
    EXPECT_THAT(Lines(), IsEmpty());
  }
}

TEST_F(CheckOptionsTest, ReplacesAnUnacceptableUriWithTheDefault) {
  struct Case {
    const char* uri;
    const char* cause;
  };
  // "/metrics" parses but has no scheme, so its cause ends after the colon; "no scheme text" does
  // not parse at all.
  const Case cases[] = {
      {"ftp://files.example.com", "unsupported scheme: ftp"},
      {"/metrics", "unsupported scheme: "},
      {"no scheme text", "invalid URI format: parse "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string scrape_uri = c.uri;
    config::CheckOptions(scrape_uri, false);
    EXPECT_EQ(scrape_uri, "");
    // ElementsAre also fixes the number and order of the lines: the cause, then the fallback.
    EXPECT_THAT(Lines(), ElementsAre(HasSubstr(std::string("Invalid scrape uri: ") + c.cause),
                                     HasSubstr("msg=\"Use default scrape uri: \"")));
  }
}

TEST_F(CheckOptionsTest, WarnsAboutInsecureModeAfterTheUriCheck) {
  std::string scrape_uri = "ftp://x";
  config::CheckOptions(scrape_uri, true);
  EXPECT_THAT(Lines(),
              ElementsAre(HasSubstr("level=warning"), HasSubstr("Use default scrape uri"),
                          HasSubstr("level=warning msg=\"Insecure mode enabled, this is not "
                                    "recommended for production use.\"")));
}

}  // namespace
