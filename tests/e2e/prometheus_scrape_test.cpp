// Debian's Prometheus server scrapes the exporter on loopback, once with its
// default Accept header and once asking for protocol buffers, and over HTTPS
// with basic authentication, once with a file shared with Prometheus's own
// web interface; its query API must then return every table's count and up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/src.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_harness.h"
#include "metrics/collector_fixture.h"
#include "platform/http/test_pki.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::StartsWith;

// Works byte by byte, so the result has the same length as the input and an offset found in one is
// valid in the other; HeaderOf depends on that. The lambda takes unsigned char because
// std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of header `name` (lower case) in an HTTP head, or "".
std::string HeaderOf(const std::string& head, const std::string& name) {
  // The search runs on the lowered copy while the value is cut from the original, so names match
  // in any case and the value keeps its own.
  const std::string lower = Lower(head);
  // The leading line break ties the name to the start of a line, so neither the request line nor a
  // longer header name ending in `name` matches.
  const size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // The 3 covers the line break and the colon. In "\r\naccept: text/plain\r\n" the match is at 0,
  // the search for a non-space starts at 9 and the value starts at 10. The head must still have
  // the line break after its last header, because that ends the value.
  const size_t start = head.find_first_not_of(' ', at + name.size() + 3);
  return head.substr(start, head.find("\r\n", start) - start);
}

// Relays each scrape to the exporter, one request per connection, and notes
// the Accept header sent and the Content-Type received.
class RecordingProxy {
 public:
  explicit RecordingProxy(int target)
      : target_(target), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Spawned before the thread starts, so that run() finds work and does not return at once. Port
    // 0 above lets the system choose a free port, which port() reports.
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingProxy() {
    // Makes run() return without waiting for the pending accept or unfinished relays. The join
    // must come before the members go, since the coroutines on that thread use them.
    io_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

  struct Exchange {
    std::string accept, content_type;
  };
  std::vector<Exchange> Exchanges() const {
    // Returns a copy, because the relay thread may append while the test looks at the list.
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow relay does not hold up the next accept;
      // all of them run on the one thread.
      asio::co_spawn(io_, Relay(std::move(client)), asio::detached);
    }
  }

  asio::awaitable<void> Relay(tcp::socket client) {
    constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
    std::string request;
    auto [read_ec, head_size] = co_await asio::async_read_until(
        client, asio::dynamic_buffer(request), "\r\n\r\n", kNoThrow);
    if (read_ec) co_return;
    // head_size includes the blank line. Dropping its two characters leaves the last header's line
    // break in place, so another header can follow: a 27-byte head is cut to 25.
    std::string head = request.substr(0, head_size - 2);
    const std::string accept = HeaderOf(head, "accept");
    // Asks the exporter to close after its reply, which is what ends the read to EOF below. Only
    // the head is forwarded, enough for a scrape without a body.
    head += "Connection: close\r\n\r\n";

    tcp::socket upstream(io_);
    auto [connect_ec] = co_await upstream.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target_)}, kNoThrow);
    if (connect_ec) co_return;
    co_await asio::async_write(upstream, asio::buffer(head), kNoThrow);
    std::string response;
    co_await asio::async_read(upstream, asio::dynamic_buffer(response), kNoThrow);  // to EOF
    {
      // Noted before the reply goes back, so a count Prometheus has stored already has its
      // exchange in the list. The block releases the lock before the next co_await.
      std::lock_guard lock(mutex_);
      // The 2 keeps the line break that HeaderOf needs after the last header. If no blank line
      // arrived, npos + 2 wraps to 1 and the content type is recorded as empty.
      exchanges_.push_back(
          {accept, HeaderOf(response.substr(0, response.find("\r\n\r\n") + 2), "content-type")});
    }
    co_await asio::async_write(client, asio::buffer(response), kNoThrow);
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_both, ignored);
  }

  int target_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Guards exchanges_, written on the relay thread and read from the test's; mutable so that the
  // const Exchanges() can lock it.
  mutable std::mutex mutex_;
  std::vector<Exchange> exchanges_;
};

// How to reach Prometheus's own query API: plain HTTP, or HTTPS with what
// its web configuration file asks of a client.
struct PrometheusWeb {
  std::string scheme = "http";
  std::vector<std::string> curl_args;
};

// The value of each series `query` returns now, by its label `label`.
std::map<std::string, std::string> Query(int port, const PrometheusWeb& web,
                                         const std::string& query, const std::string& label) {
  std::vector<std::string> args = web.curl_args;
  args.insert(args.end(), {"-G", "--data-urlencode", "query=" + query,
                           fmt::format("{}://127.0.0.1:{}/api/v1/query", web.scheme, port)});
  const e2e::CurlResult r = e2e::Curl(args);
  std::map<std::string, std::string> values;
  if (r.exit_code != 0 || r.reply.status != 200) return values;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(r.reply.body, ec);
  if (ec) return values;
  for (const auto& series : doc.at("data").at("result").as_array()) {
    const auto* name = series.at("metric").as_object().if_contains(label);
    if (name == nullptr) continue;
    values[std::string(name->as_string())] =
        std::string(series.at("value").as_array().at(1).as_string());
  }
  return values;
}

// What Prometheus has stored of the exporter: tablerow_tablerow by table,
// and the job's up.
struct Stored {
  std::map<std::string, std::string> rows;
  std::string up;
};

// Runs Prometheus with `flags` and one scrape job of the given settings
// (target included), until it has stored `want` with up 1 or a minute
// passes; what it had stored last.
Stored ScrapeUntil(const std::string& job_settings, const std::vector<std::string>& flags,
                   const std::map<std::string, std::string>& want, std::string& prometheus_stderr,
                   const PrometheusWeb& web = {}) {
  e2e::TempDir dir;
  const int web_port = e2e::FreePort();
  std::ofstream(dir.path() / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
         "scrape_configs:\n  - job_name: tablerow\n"
      << job_settings;
  std::vector<std::string> args = {"--config.file=" + (dir.path() / "prometheus.yml").string(),
                                   "--storage.tsdb.path=" + (dir.path() / "data").string(),
                                   fmt::format("--web.listen-address=127.0.0.1:{}", web_port)};
  args.insert(args.end(), flags.begin(), flags.end());
  e2e::Process prometheus("/usr/bin/prometheus", args, dir.path());
  Stored got;
  for (int i = 0; i < 120 && (got.rows != want || got.up != "1") && prometheus.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    got.rows = Query(web_port, web, "tablerow_tablerow", "table");
    got.up = Query(web_port, web, "up{job=\"tablerow\"}", "job")["tablerow"];
  }
  prometheus.Signal(SIGTERM);
  prometheus.Wait();
  prometheus_stderr = prometheus.Stderr();
  return got;
}

class PrometheusScrapeTest : public metrics_test::CollectorTest {
 protected:
  PrometheusScrapeTest() : CollectorTest(SettingsFile::kFixed) {}
};

TEST_F(PrometheusScrapeTest, PrometheusStoresEveryTableCountInBothFormats) {
  Admin("USE " + db_ + "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2), (3);" +
        "CREATE TABLE `order lines` (id INT); INSERT INTO `order lines` VALUES (1);" +
        "CREATE TABLE `naïve` (id INT); CREATE TABLE `select` (id INT); " +
        "INSERT INTO `select` VALUES (1), (1)");
  WriteSettings(DbKeys());
  const std::map<std::string, std::string> want = {
      {"orders", "3"}, {"order lines", "1"}, {"naïve", "0"}, {"select", "2"}};
  e2e::ServiceOptions options;
  options.level = "info";
  e2e::Service exporter(options);
  ASSERT_TRUE(exporter.WaitReady());

  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* content_type;
  };
  // This Prometheus asks for protocol buffers first once native histograms
  // are on.
  const Case cases[] = {
      {"default", {}, "text/plain; version=0.0.4"},
      {"protobuf",
       {"--enable-feature=native-histograms"},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProxy proxy(exporter.port());
    std::string prometheus_stderr;
    const auto got = ScrapeUntil(
        fmt::format("    static_configs:\n      - targets: ['127.0.0.1:{}']\n", proxy.port()),
        c.flags, want, prometheus_stderr);
    EXPECT_EQ(got.rows, want) << prometheus_stderr;
    EXPECT_EQ(got.up, "1");
    const auto exchanges = proxy.Exchanges();
    ASSERT_FALSE(exchanges.empty());
    for (const auto& e : exchanges) {
      SCOPED_TRACE(e.accept);
      EXPECT_THAT(e.content_type, StartsWith(c.content_type));
    }
  }
  ExpectAllClosed(user_);
}

// The scrape configuration the README gives for a protected exporter.
TEST_F(PrometheusScrapeTest, PrometheusStoresEveryTableCountOverHttpsWithBasicAuth) {
  Admin("USE " + db_ + "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2);" +
        "CREATE TABLE customers (id INT)");
  WriteSettings(DbKeys());
  e2e::TempDir certs;
  http_test::TestPki pki(certs.path());
  pki.Issue("server", "exporter");
  std::ofstream(certs.path() / "web.yml") << fmt::format(
      "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
      "basic_auth_users:\n  prometheus: {}\n",
      e2e::BcryptHash("s3cret"));
  e2e::ServiceOptions options;
  options.level = "info";
  options.args = {"--web.config.file", (certs.path() / "web.yml").string()};
  e2e::Service exporter(options);
  ASSERT_TRUE(exporter.WaitReady(std::chrono::seconds(15), 400)) << exporter.process().Stderr();

  std::string prometheus_stderr;
  const std::map<std::string, std::string> want = {{"orders", "2"}, {"customers", "0"}};
  const auto got = ScrapeUntil(fmt::format("    scheme: https\n"
                                           "    tls_config:\n      ca_file: {}\n"
                                           "    basic_auth:\n"
                                           "      username: prometheus\n      password: s3cret\n"
                                           "    static_configs:\n"
                                           "      - targets: ['127.0.0.1:{}']\n",
                                           pki.ca_cert().string(), exporter.port()),
                               {}, want, prometheus_stderr);
  EXPECT_EQ(got.rows, want) << prometheus_stderr;
  EXPECT_EQ(got.up, "1");
  EXPECT_EQ(exporter.Stop().code, 0);
  ExpectAllClosed(user_);
}

// One web configuration file, kept for every server of the host as operators
// keep it: the keys the format's other servers know (suites and curves, the
// server's order, a version floor, HTTP/2, security headers, a user), given
// unchanged to the exporter and to Prometheus's own web interface. Prometheus
// scrapes the exporter over HTTPS as that user and answers queries the same
// way.
TEST_F(PrometheusScrapeTest, PrometheusStoresTheSeriesOverHttpsWithASharedWebConfigFile) {
  Admin("USE " + db_ + "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2), (3);" +
        "CREATE TABLE customers (id INT); INSERT INTO customers VALUES (1)");
  WriteSettings(DbKeys());
  e2e::TempDir shared;
  http_test::TestPki pki(shared.path());
  pki.Issue("server", "host");
  const std::filesystem::path web = shared.path() / "web.yml";
  std::ofstream(web) << fmt::format(
      "tls_server_config:\n"
      "  cert_file: server.crt\n"
      "  key_file: server.key\n"
      "  min_version: TLS12\n"
      "  cipher_suites:\n"
      "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
      "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
      "  curve_preferences: [X25519, CurveP256]\n"
      "  prefer_server_cipher_suites: true\n"
      "http_server_config:\n"
      "  http2: true\n"
      "  headers:\n"
      "    X-Frame-Options: deny\n"
      "    Strict-Transport-Security: max-age=31536000\n"
      "basic_auth_users:\n"
      "  prometheus: {}\n",
      e2e::BcryptHash("s3cret"));
  // As the scrape configuration names it: the password in a file of its own.
  std::ofstream(shared.path() / "password") << "s3cret\n";

  e2e::ServiceOptions options;
  options.level = "info";
  options.args = {"--web.config.file", web.string()};
  e2e::Service exporter(options);
  ASSERT_TRUE(exporter.WaitReady(std::chrono::seconds(15), 400)) << exporter.process().Stderr();
  const e2e::CurlResult direct =
      e2e::Curl({"--cacert", pki.ca_cert().string(), "-u", "prometheus:s3cret",
                 fmt::format("https://127.0.0.1:{}/healthz", exporter.port())});
  EXPECT_EQ(direct.reply.status, 200) << direct.raw_stderr;
  EXPECT_EQ(direct.reply.Header("x-frame-options"), "deny");

  const PrometheusWeb prometheus_web{
      .scheme = "https",
      .curl_args = {"--cacert", pki.ca_cert().string(), "-u", "prometheus:s3cret"}};
  std::string prometheus_stderr;
  const std::map<std::string, std::string> want = {{"orders", "3"}, {"customers", "1"}};
  const Stored got = ScrapeUntil(
      fmt::format("    scheme: https\n"
                  "    tls_config:\n      ca_file: {}\n"
                  "    basic_auth:\n"
                  "      username: prometheus\n      password_file: {}\n"
                  "    static_configs:\n"
                  "      - targets: ['127.0.0.1:{}']\n",
                  pki.ca_cert().string(), (shared.path() / "password").string(), exporter.port()),
      {"--web.config.file=" + web.string()}, want, prometheus_stderr, prometheus_web);
  EXPECT_EQ(got.rows, want) << prometheus_stderr;
  EXPECT_EQ(got.up, "1") << prometheus_stderr;
  EXPECT_EQ(exporter.Stop().code, 0);
  ExpectAllClosed(user_);
}

}  // namespace
