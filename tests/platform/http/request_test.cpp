/*
 * Checks, without a socket, the steps that turn raw request text into what a handler sees, and the
 * building of an error reply. Most tests walk a table of inputs and expected results, calling one
 * function per row and tracing the input so that a failure names its row. The tests share no
 * state, so rows and tests can be added or reordered freely.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include "platform/http/clean_path.h"
#include "platform/http/response.h"
#include "support/result_matchers.h"

namespace platform::http {
namespace {

TEST(ParseTarget, SplitsAndDecodesEveryTargetForm) {
  struct Case {
    std::string_view method, target, path, query;
  };
  const Case cases[] = {
      {"GET", "/metrics", "/metrics", ""},
      {"GET", "/a%20b/c%2Fd?x=%20&y", "/a b/c/d", "x=%20&y"},  // the query stays raw
      {"GET", "/a+b?", "/a+b", ""},
      {"GET", "http://example.com:8080/p/q?k=v", "/p/q", "k=v"},
      {"GET", "http://example.com", "", ""},
      {"OPTIONS", "*", "", ""},
      {"CONNECT", "example.com:443", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = ParseTarget(c.method, c.target);
    // This must be an ASSERT, since the next lines dereference the result; a failure here ends the
    // test and skips the remaining rows.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->raw_query, c.query);
  }
}

TEST(ParseTarget, RejectsBadEscapesAndUnknownForms) {
  struct Case {
    std::string_view target;
    std::string error;
  };
  // A bad escape is quoted from its percent sign, up to three characters or the end of the target,
  // so "/a%2" reports "%2". A target of unknown form is quoted whole.
  const Case cases[] = {
      {"/a%zz", "invalid URL escape \"%zz\""},
      {"/a%2", "invalid URL escape \"%2\""},
      {"/a%", "invalid URL escape \"%\""},
      {"metrics", "invalid request target \"metrics\""},
      {"://x/", "invalid request target \"://x/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_THAT(ParseTarget("GET", c.target), platform::testing::HasError(c.error));
  }
}

TEST(RequestLineVersion, NamesWellFormedVersionsOnly) {
  struct Case {
    std::string_view raw;
    std::optional<unsigned> want;
  };
  // The expected number is ten times the major digit plus the minor one: 2.0 gives 20 and 0.9
  // gives 9. An empty optional means the line is not well formed, as with a second digit on either
  // side, an empty method or target, or a space inside the target.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 11},
      {"GET /x HTTP/2.0\r\n", 20},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 20},
      {"GET / HTTP/1.2", 12},  // the line's end not read yet
      {"GET / HTTP/9.9\r\n", 99},
      {"GET / HTTP/0.9\r\n", 9},
      {"GET / HTTP/1.x\r\n", {}},
      {"GET / HTTP/11\r\n", {}},
      {"GET / HTTP/1.1.1\r\n", {}},
      {"GET / HTTP/2\r\n", {}},
      {"GET / HTTX/1.1\r\n", {}},
      {"GET / http/1.1\r\n", {}},
      {"GET / HTTP/1.1 \r\n", {}},
      {"GET /a b HTTP/2.0\r\n", {}},
      {"GET  HTTP/2.0\r\n", {}},
      {" / HTTP/2.0\r\n", {}},
      {"HTTP/2.0\r\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(RequestLineVersion(c.raw), c.want);
  }
}

TEST(CleanPath, RemovesEmptyDotAndDotDotSegmentsKeepingTrailingSlash) {
  struct Case {
    std::string_view in, want;
  };
  // The trailing slash follows the input's last character: "/a/b/.." ends in a segment and gives
  // "/a", while "/a/b/../" gives "/a/". Going above the root stays at the root, and three dots are
  // an ordinary name.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"//healthz", "/healthz"},
      {"/a/../healthz", "/healthz"},
      {"/a/./b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"},
      {"/../../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"a/b", "/a/b"},
      {"/...", "/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(Request, ListHeaderOnSeveralLinesIsOneCommaJoinedList) {
  Request r;
  r.headers.insert("Accept", "text/plain;q=0.1");
  r.headers.insert("X-Other", "x");
  // The empty value must leave no stray comma in the joined list.
  r.headers.insert("accept", "");
  r.headers.insert("ACCEPT", "application/json");
  EXPECT_EQ(r.HeaderList("Accept"), "text/plain;q=0.1, application/json");
  EXPECT_EQ(r.Header("Accept"), "text/plain;q=0.1");
  EXPECT_EQ(r.HeaderList("Accept-Encoding"), "");
}

TEST(ErrorReply, IsPlainTextWithNosniffAndEndsMessageWithNewline) {
  const Response r = ErrorReply("404 page not found", 404);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.header["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(r.body, "404 page not found\n");
}

}  // namespace
}  // namespace platform::http
