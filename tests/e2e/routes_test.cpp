// The four routes of the real binary, asked with curl.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/service_harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Starts the real binary with default or special settings and checks what its health, metrics,
// icon and landing page routes answer. Tables of RouteCase go through CheckRoutes, which sends one
// curl request per row. Single requests after a table look at what a row cannot express, such as
// part of a page or the reuse of a connection. Each test has its own service, waits for it before
// the first request and ends by checking that it exits with code 0.
constexpr const char* kHealthBody =
    "{\"status\":\"ok\",\"message\":\"tablerow_exporter is running normally.\"}\n";
constexpr const char* kTextFormat =
    "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";

// An absent body or location is not checked, while an empty string demands an empty one: the HEAD
// row requires no body, and the doubled slash row leaves its body open. The content type is
// compared in each row, so "" there means that none may be sent.
struct RouteCase {
  const char* name;
  std::vector<std::string> curl_args;  // before the URL
  std::string target;
  int status;
  std::string content_type;
  std::optional<std::string> body;      // exact, when given
  std::optional<std::string> location;  // exact, when given
};

// The assertion inside ends only this function. After a failed curl run the remaining rows are
// skipped, but the calling test goes on.
void CheckRoutes(const Service& service, const std::vector<RouteCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.curl_args;
    args.push_back("--path-as-is");  // curl would otherwise clean //x and /a/../x itself
    args.push_back(service.Url(c.target));
    const CurlResult r = Curl(args);
    ASSERT_EQ(r.exit_code, 0) << r.raw_stderr;
    EXPECT_EQ(r.reply.status, c.status);
    EXPECT_EQ(r.reply.Header("content-type"), c.content_type);
    if (c.body) {
      EXPECT_EQ(r.reply.body, *c.body);
    }
    if (c.location) {
      EXPECT_EQ(r.reply.Header("location"), *c.location);
    }
    // Tied to the status, not to a row, so each 404 in a table is checked for it.
    if (c.status == 404) {
      EXPECT_EQ(r.reply.Header("x-content-type-options"), "nosniff");
    }
  }
}

TEST(Routes, DefaultRoutesAnswerEveryMethodAndRedirectUncleanPaths) {
  Service service;
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();

  const std::string not_found = "404 page not found\n";
  const std::string plain = "text/plain; charset=utf-8";
  // The default metrics path matches exactly, so /metrics/ is 404. A path that is not clean is
  // redirected to its clean form whatever the method: /a/../healthz leads to /healthz. Only the
  // reply to GET has an HTML body and a content type; the one to POST has neither.
  CheckRoutes(
      service,
      {
          {"health", {}, "/healthz", 200, "application/json", kHealthBody, {}},
          {"health by POST",
           {"-X", "POST", "-d", "x=1"},
           "/healthz",
           200,
           "application/json",
           kHealthBody,
           {}},
          {"health by DELETE",
           {"-X", "DELETE"},
           "/healthz",
           200,
           "application/json",
           kHealthBody,
           {}},
          {"health with a query",
           {},
           "/healthz?verbose=1",
           200,
           "application/json",
           kHealthBody,
           {}},
          {"health by HEAD", {"-I"}, "/healthz", 200, "application/json", "", {}},
          {"index.html", {}, "/index.html", 404, plain, not_found, {}},
          {"health with a slash", {}, "/healthz/", 404, plain, not_found, {}},
          {"metrics with a slash", {}, "/metrics/", 404, plain, not_found, {}},
          {"doubled slash", {}, "//healthz", 301, "text/html; charset=utf-8", {}, "/healthz"},
          {"dot-dot", {}, "/a/../healthz", 301, "text/html; charset=utf-8", {}, "/healthz"},
          {"dot-dot by POST", {"-X", "POST"}, "/a/../healthz", 301, "", "", "/healthz"},
          {"metrics", {}, "/metrics", 200, kTextFormat, {}, {}},
          {"icon", {}, "/favicon.ico", 200, "image/x-icon", {}, {}},
      });

  // HEAD announces the length of the body it leaves out.
  const CurlResult head = Curl({"-I", service.Url("/healthz")});
  // The length includes the newline at the end of the body.
  EXPECT_EQ(head.reply.Header("content-length"), std::to_string(std::string(kHealthBody).size()));

  const CurlResult page = Curl({service.Url("/")});
  EXPECT_EQ(page.reply.status, 200);
  EXPECT_EQ(page.reply.Header("content-type"), "text/html; charset=UTF-8");
  EXPECT_THAT(page.reply.body, StartsWith("<!DOCTYPE html>"));
  // The links must name the routes actually served, here the default metrics path.
  EXPECT_THAT(page.reply.body, HasSubstr("<title>tablerow_exporter</title>"));
  EXPECT_THAT(page.reply.body, HasSubstr("href=\"/metrics\""));
  EXPECT_THAT(page.reply.body, HasSubstr("href=\"/healthz\""));

  // The built-in icon: a 32x32 ICO of 4,286 bytes.
  const CurlResult icon = Curl({service.Url("/favicon.ico")});
  ASSERT_EQ(icon.reply.body.size(), 4286u);
  // The explicit length is needed because the literal contains zero bytes, and a string built
  // without it would stop at the first one.
  EXPECT_EQ(icon.reply.body.substr(0, 8), std::string("\0\0\1\0\1\0\x20\x20", 8));

  // Two URLs on one command line share one kept-alive connection.
  const Finished both = CurlRaw({"-sv", service.Url("/healthz"), service.Url("/healthz")});
  // The raw form is used since standard output holds two bodies back to back and has to be
  // compared as a whole.
  EXPECT_EQ(both.status.code, 0);
  EXPECT_EQ(both.out, std::string(kHealthBody) + kHealthBody);
  EXPECT_THAT(both.err, HasSubstr("Re-using existing connection"));
  // The count rules out a second connection, which the message about reuse alone would not.
  EXPECT_EQ(CountLines(both.err, "Connected to"), 1) << both.err;

  EXPECT_EQ(service.Stop().code, 0);
}

// A metrics path with a trailing slash serves its whole subtree; an empty
// address listens on every interface and is shown as ":port".
TEST(Routes, MetricsSubtreeOnEveryInterface) {
  // The inner quotes make address an explicit empty string, so the key is given and not left out.
  Service service(ServiceOptions().Yaml("address: \"\"\nmetricsPath: \"/metrics/\"\n"));
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  EXPECT_THAT(service.process().Stdout(),
              StartsWith(fmt::format("Listening and serving tablerow_exporter on [http://:{}]\n",
                                     service.port())));
  // The slash at the end turns the match around: /metrics/a/b is served like the root of the
  // subtree, and /metrics, which was the route before, now redirects to /metrics/.
  CheckRoutes(
      service,
      {
          {"subtree root", {}, "/metrics/", 200, kTextFormat, {}, {}},
          {"below it", {}, "/metrics/a/b", 200, kTextFormat, {}, {}},
          {"without the slash", {}, "/metrics", 301, "text/html; charset=utf-8", {}, "/metrics/"},
          {"health", {}, "/healthz", 200, "application/json", kHealthBody, {}},
      });
  const CurlResult page = Curl({service.Url("/")});
  // The landing page links to the configured path with its slash, so following the link needs no
  // redirect.
  EXPECT_THAT(page.reply.body, HasSubstr("href=\"/metrics/\""));

  EXPECT_EQ(service.Stop().code, 0);
  EXPECT_THAT(service.LogFile(),
              HasSubstr(fmt::format("Server is running on :{}", service.port())));
}

// Values written into the landing page cannot break out of their place in
// the HTML, and the route they name is still reachable.
TEST(Routes, LandingPageEscapesTheMetricsPath) {
  // After C++ and YAML have removed their escapes, the path is /m"><script>alert(1)</script>. Its
  // quote and bracket would end the href attribute if the page wrote them as they are.
  Service service(ServiceOptions().Yaml("metricsPath: \"/m\\\"><script>alert(1)</script>\"\n"));
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  const CurlResult page = Curl({service.Url("/")});
  EXPECT_EQ(page.reply.status, 200);
  // The quote becomes &#34; and the angle brackets &lt; and &gt;, so the whole path stays inside
  // the attribute.
  EXPECT_THAT(page.reply.body,
              HasSubstr("<a href=\"/m&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"));
  // Covers the rest of the page as well, in case the path is written in a second place.
  EXPECT_THAT(page.reply.body, Not(HasSubstr("<script>")));

  // What a browser asks for when the link is followed.
  const CurlResult metrics = Curl({service.Url("/m%22%3E%3Cscript%3Ealert(1)%3C/script%3E")});
  // The route is matched after percent-decoding: %22 is the quote, %3C and %3E are the brackets,
  // which gives the configured path again.
  EXPECT_EQ(metrics.reply.status, 200);
  EXPECT_EQ(metrics.reply.Header("content-type"), kTextFormat);
  EXPECT_EQ(service.Stop().code, 0);
}

// The settings file may share values through YAML merge keys.
TEST(Routes, MetricsPathFromAMergedMapping) {
  // The merge key copies metricsPath from the anchored mapping to the top level, where the setting
  // is looked up. The additional key "shared" must not keep the service from starting.
  Service service(ServiceOptions().Yaml("shared: &shared\n  metricsPath: /merged\n<<: *shared\n"));
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  // The second row shows that the merged value replaces the default path and does not add a second
  // route.
  CheckRoutes(service,
              {{"merged path", {}, "/merged", 200, kTextFormat, {}, {}},
               {"default path", {}, "/metrics", 404, "text/plain; charset=utf-8", {}, {}}});
  EXPECT_EQ(service.Stop().code, 0);
}

}  // namespace
}  // namespace e2e
