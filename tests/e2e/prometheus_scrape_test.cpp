// Debian's Prometheus server scrapes the exporter on loopback, once with its
// default Accept header and once asking for protocol buffers, and once over
// HTTPS with basic authentication; its query API must then return every
// table's count.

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
#include <fstream>
#include <mutex>
#include <thread>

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

// tablerow_tablerow by table, as Prometheus's query API returns it now.
std::map<std::string, std::string> QueryRowCounts(int port) {
  const e2e::CurlResult r =
      e2e::Curl({fmt::format("http://127.0.0.1:{}/api/v1/query?query=tablerow_tablerow", port)});
  std::map<std::string, std::string> counts;
  // A failed query gives an empty map, which ScrapeUntil takes as "not yet" and retries, as while
  // Prometheus is still starting.
  if (r.exit_code != 0 || r.reply.status != 200) return counts;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(r.reply.body, ec);
  if (ec) return counts;
  for (const auto& series : doc.at("data").at("result").as_array()) {
    // A sample is a pair of time and value with the value as a string, so counts are compared as
    // text, such as "3".
    counts[std::string(series.at("metric").at("table").as_string())] =
        std::string(series.at("value").as_array().at(1).as_string());
  }
  return counts;
}

// Runs Prometheus with `flags` and one scrape job of the given settings
// (target included), until its query API returns `want` or a minute passes;
// what it returned last.
std::map<std::string, std::string> ScrapeUntil(const std::string& job_settings,
                                               const std::vector<std::string>& flags,
                                               const std::map<std::string, std::string>& want,
                                               std::string& prometheus_stderr) {
  e2e::TempDir dir;
  const int web_port = e2e::FreePort();
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Prometheus starts. job_settings continues the job's list item and so must be indented by four
  // spaces.
  std::ofstream(dir.path() / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
         "scrape_configs:\n  - job_name: tablerow\n"
      << job_settings;
  std::vector<std::string> args = {"--config.file=" + (dir.path() / "prometheus.yml").string(),
                                   "--storage.tsdb.path=" + (dir.path() / "data").string(),
                                   fmt::format("--web.listen-address=127.0.0.1:{}", web_port)};
  args.insert(args.end(), flags.begin(), flags.end());
  e2e::Process prometheus("/usr/bin/prometheus", args, dir.path());
  std::map<std::string, std::string> got;
  // 120 rounds of 500 ms make the minute, plus the time the queries take. An early exit of
  // Prometheus ends the wait at once.
  for (int i = 0; i < 120 && got != want && prometheus.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    got = QueryRowCounts(web_port);
  }
  prometheus.Signal(SIGTERM);
  prometheus.Wait();
  // Read after the exit, so that it includes what was written during shutdown.
  prometheus_stderr = prometheus.Stderr();
  return got;
}

class PrometheusScrapeTest : public metrics_test::CollectorTest {
 protected:
  PrometheusScrapeTest() : CollectorTest(SettingsFile::kFixed) {}
};

TEST_F(PrometheusScrapeTest, PrometheusStoresEveryTableCountInBothFormats) {
  // Covers names with a space, a non-ASCII letter and a reserved word, an empty table that must
  // still report 0, and two equal rows that must count as 2.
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
    // Both cases share one exporter, but each has a fresh proxy and a Prometheus with its own data
    // directory, so counts stored in the first cannot satisfy the second.
    RecordingProxy proxy(exporter.port());
    std::string prometheus_stderr;
    const auto got = ScrapeUntil(
        fmt::format("    static_configs:\n      - targets: ['127.0.0.1:{}']\n", proxy.port()),
        c.flags, want, prometheus_stderr);
    EXPECT_EQ(got, want) << prometheus_stderr;
    const auto exchanges = proxy.Exchanges();
    // Without this the loop below would pass with nothing checked.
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
  // The exporter's file takes a bcrypt hash, while Prometheus is given the plain password below.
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
  // Prometheus connects to the exporter directly here: RecordingProxy reads and edits plain-text
  // heads, which it could not do inside TLS.
  const auto got = ScrapeUntil(fmt::format("    scheme: https\n"
                                           "    tls_config:\n      ca_file: {}\n"
                                           "    basic_auth:\n"
                                           "      username: prometheus\n      password: s3cret\n"
                                           "    static_configs:\n"
                                           "      - targets: ['127.0.0.1:{}']\n",
                                           pki.ca_cert().string(), exporter.port()),
                               {}, want, prometheus_stderr);
  EXPECT_EQ(got, want) << prometheus_stderr;
  EXPECT_EQ(exporter.Stop().code, 0);
  ExpectAllClosed(user_);
}

}  // namespace
