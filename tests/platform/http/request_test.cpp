#include "platform/http/request.h"

#include <gtest/gtest.h>

#include "platform/http/clean_path.h"
#include "platform/http/response_writer.h"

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
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->raw_query, c.query);
  }
}

TEST(ParseTarget, RejectsBadEscapesAndUnknownForms) {
  for (std::string_view target : {"/a%zz", "/a%2", "/a%", "metrics", "://x/"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(ParseTarget("GET", target).has_value());
  }
}

TEST(CleanPath, RemovesEmptyDotAndDotDotSegmentsKeepingTrailingSlash) {
  struct Case {
    std::string_view in, want;
  };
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

TEST(ErrorReply, ReplacesContentTypeAndEndsMessageWithNewline) {
  ResponseWriter w;
  w.Header().set("Content-Type", "text/html");
  Error(w, "404 page not found", 404);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.Header()["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header()["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(ResponseWriter, FirstStatusWinsAndWriteDefaultsTo200) {
  ResponseWriter a;
  a.Write("x");
  a.WriteHeader(500);
  EXPECT_EQ(a.status(), 200);

  ResponseWriter b;
  b.WriteHeader(429);
  b.WriteHeader(200);
  b.Write("y");
  EXPECT_EQ(b.status(), 429);
  EXPECT_EQ(b.body(), "y");
}

}  // namespace
}  // namespace platform::http
