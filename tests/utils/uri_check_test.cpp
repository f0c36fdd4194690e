/*
 * Checks which strings utils::ValidateURI accepts and which of two errors the others get. Text
 * that cannot be parsed is refused as an invalid format, while text that parses with a scheme
 * other than http or https is refused by naming that scheme.
 */
#include "utils/uri_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;

TEST(ValidateURITest, AcceptsHttpAndHttpsInAnyCase) {
  // The last entry has neither slashes nor a host, so a supported scheme is enough for text that
  // parses.
  for (const char* uri : {"http://127.0.0.1:9104/metrics", "https://db.example.com",
                          "HTTPS://db.example.com/x?y=1", "Http://[::1]:80/", "http:opaque"}) {
    SCOPED_TRACE(uri);
    auto valid = utils::ValidateURI(uri);
    EXPECT_THAT(valid, platform::testing::IsOk());
  }
}

TEST(ValidateURITest, RefusesOtherSchemesAndBarePaths) {
  struct Case {
    const char* uri;
    const char* error;
  };
  // The scheme is reported in lower case, so FTP becomes ftp. A bare path parses with an empty
  // scheme, and its message ends right after the colon and space.
  const Case cases[] = {
      {"ftp://files.example.com/a", "unsupported scheme: ftp"},
      {"FTP://files.example.com/a", "unsupported scheme: ftp"},
      {"mailto:someone@example.com", "unsupported scheme: mailto"},
      {"/metrics", "unsupported scheme: "},
      {"/metrics?x=1", "unsupported scheme: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto valid = utils::ValidateURI(c.uri);
    EXPECT_THAT(valid, platform::testing::HasError(StrEq(c.error)));
  }
}

TEST(ValidateURITest, RefusesTextThatIsNoRequestTarget) {
  // A space makes "/bad path" a parse failure, unlike "/metrics" above, and the empty text fails
  // here too rather than as an empty scheme.
  for (const char* uri : {"no scheme text", "example.com/metrics", "", "http://exa mple.com",
                          "://missing", "/bad path"}) {
    SCOPED_TRACE(uri);
    auto valid = utils::ValidateURI(uri);
    EXPECT_THAT(valid, platform::testing::HasError(StartsWith("invalid URI format: parse \"")));
  }
  // The message also quotes the refused input, followed by a colon.
  auto valid = utils::ValidateURI("no scheme text");
  EXPECT_THAT(valid, platform::testing::HasError(HasSubstr("\"no scheme text\": ")));
}

}  // namespace
