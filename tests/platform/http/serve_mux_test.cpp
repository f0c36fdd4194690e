/*
 * Tests which handler a request path reaches, when it is redirected and when it is refused.
 * Patterns are first tried on a bare ServeMux; the routing tests then send requests from a Client
 * to a TestServer that the fixture starts around one mux. The handlers come from Named and answer
 * with their own name, so the body tells which one ran, and a shared counter shows that none ran
 * for a 404, a 414 or a redirect.
 */
#include "platform/http/serve_mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/http/test_server.h"
#include "support/result_matchers.h"

namespace platform::http {
namespace {

using test_support::Client;
using test_support::TestServer;
using ::testing::AllOf;
using ::testing::HasSubstr;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A handler that answers with its own name.
Handler Named(std::string name, std::atomic<int>* calls = nullptr) {
  // The lambda is a coroutine whose captures live in the closure and not in the coroutine frame,
  // so the handler must outlive the awaitable it returned.
  return [name = std::move(name), calls](const Request&) -> boost::asio::awaitable<Response> {
    if (calls != nullptr) ++*calls;
    Response res;
    res.header.set("Content-Type", "text/plain");
    res.body = name;
    co_return res;
  };
}

TEST(ServeMuxHandle, RejectsPatternsItCannotServeWithAClearError) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/taken", Named("taken")).has_value());
  struct Case {
    std::string pattern;
    std::string_view why;
  };
  // A pattern is a bare path: with a method or a host in front it no longer begins with a slash,
  // so those cases fail for the same reason as "metrics". "/taken" fails because of the
  // registration above.
  const Case cases[] = {
      {"", "empty pattern"},
      {"metrics", "must begin with \"/\""},
      {"GET /metrics", "must begin with \"/\""},
      {"example.com/metrics", "must begin with \"/\""},
      {"/items/{id}", "braces"},
      {"/taken", "already registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_THAT(
        mux.Handle(c.pattern, Named("x")),
        platform::testing::HasError(
            AllOf(HasSubstr(fmt::format("invalid pattern \"{}\"", c.pattern)), HasSubstr(c.why))));
  }
  EXPECT_THAT(mux.Handle("/no-handler", Handler{}),
              platform::testing::HasError("invalid pattern \"/no-handler\": no handler"));
}

class ServeMuxRouting : public ::testing::Test {
 protected:
  ServeMuxRouting() {
    // Shared, because the server's callback copies the pointer and goes on using the mux after
    // this constructor has returned.
    auto mux = std::make_shared<ServeMux>();
    EXPECT_TRUE(mux->Handle("/healthz", Named("healthz", &calls_)).has_value());
    EXPECT_TRUE(mux->Handle("/metrics/", Named("metrics/", &calls_)).has_value());
    EXPECT_TRUE(mux->Handle("/metrics/deep/", Named("deep/", &calls_)).has_value());
    EXPECT_TRUE(mux->Handle("/files", Named("files", &calls_)).has_value());
    server_ = std::make_unique<TestServer>([mux](const Request& r) { return mux->Serve(r); });
  }

  // Declared before server_ so that it is destroyed after it: the handlers in the server's mux
  // hold a pointer to this counter.
  std::atomic<int> calls_{0};
  std::unique_ptr<TestServer> server_;
};

TEST_F(ServeMuxRouting, ExactSubtreeAndLongestMatchForEveryMethod) {
  struct Case {
    std::string_view method, target, handler;
  };
  // /metrics/deeper goes to /metrics/, since /metrics/deep/ ends in a slash and so is no prefix of
  // it. %66 is the letter f.
  const Case cases[] = {
      {"GET", "/healthz", "healthz"},
      {"POST", "/healthz", "healthz"},
      {"DELETE", "/healthz", "healthz"},
      {"GET", "/healthz?verbose=1", "healthz"},
      {"GET", "/metrics/", "metrics/"},
      {"PUT", "/metrics/a/b", "metrics/"},
      {"GET", "/metrics/deeper", "metrics/"},
      {"GET", "/metrics/deep/", "deep/"},
      {"GET", "/metrics/deep/x?y=z", "deep/"},
      {"GET", "/files", "files"},
      {"GET", "/%66iles", "files"},  // matched on the decoded path
  };
  Client client(server_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    auto res = client.Request(c.method, c.target);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), c.handler);
  }
}

TEST_F(ServeMuxRouting, NoMatchGetsThePlainText404) {
  Client client(server_->port());
  // A pattern without a trailing slash matches just that path, so /healthz/ and /files/x miss;
  // /metrics-x misses because the subtree begins at the slash.
  for (std::string_view target : {"/", "/healthz/", "/files/x", "/metrics-x", "/nothing"}) {
    SCOPED_TRACE(target);
    auto res = client.Request("GET", target);
    EXPECT_EQ(res.result_int(), 404u);
    EXPECT_EQ(res.body(), "404 page not found\n");
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServeMuxRouting, RedirectsNonCanonicalPathsAndSubtreeRootsWithoutRunningAHandler) {
  struct Case {
    std::string_view method, target, location;
  };
  // Cleaning does not depend on a match: /a/./b is redirected to /a/b although nothing is
  // registered there. //metrics becomes /metrics and gets its slash in the same reply, and a query
  // is carried over unchanged.
  const Case cases[] = {
      {"GET", "//healthz", "/healthz"},
      {"GET", "/a/../healthz", "/healthz"},
      {"GET", "/a/./b", "/a/b"},
      {"POST", "/healthz/.", "/healthz"},
      {"GET", "//healthz?verbose=1&x", "/healthz?verbose=1&x"},
      {"GET", "/metrics", "/metrics/"},
      {"GET", "/metrics?name[]=up", "/metrics/?name[]=up"},
      {"GET", "/metrics/deep", "/metrics/deep/"},
      {"GET", "//metrics", "/metrics/"},  // cleaned and slashed in one step
      {"GET", "/x/..//a%20b", "/a%20b"},  // the Location is a URL path again
  };
  Client client(server_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    auto res = client.Request(c.method, c.target);
    EXPECT_EQ(res.result_int(), 301u);
    EXPECT_EQ(res[bhttp::field::location], c.location);
  }
  // A path that fits the request's header limit but whose redirect would not
  // fit a reply header gets 414, and the connection serves on.
  for (const std::string& target :
       {"//" + std::string(70000, 'a'), "//a?" + std::string(70000, 'q')}) {
    // The Location would carry both path and query, so 70000 bytes in either make it too long.
    auto res = client.Request("GET", target);
    EXPECT_EQ(res.result_int(), 414u);
    EXPECT_EQ(res.body(), "URI Too Long\n");
  }
  EXPECT_EQ(client.Request("GET", "//healthz").result_int(), 301u);
  EXPECT_EQ(calls_, 0);
}

}  // namespace
}  // namespace platform::http
