// Every query of examples/dashboard.json, its variables filled in as Grafana
// would, answers with at least one series from Debian's Prometheus server
// scraping the exporter with --web.enable-exporter-metrics.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/src.hpp>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_harness.h"
#include "metrics/collector_fixture.h"

#ifndef TABLEROW_DASHBOARD
#define TABLEROW_DASHBOARD ""
#endif

namespace {

namespace json = boost::json;

json::value ReadJson(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// The expressions of every panel (rows' nested panels too) and of every
// variable query, where label_values(selector, label) asks for the series
// of its selector.
std::vector<std::string> DashboardQueries(const json::value& dashboard) {
  std::vector<std::string> queries;
  std::vector<const json::array*> lists = {&dashboard.at("panels").as_array()};
  while (!lists.empty()) {
    const json::array* panels = lists.back();
    lists.pop_back();
    for (const json::value& panel : *panels) {
      const json::object& p = panel.as_object();
      if (const auto* nested = p.if_contains("panels")) lists.push_back(&nested->as_array());
      if (const auto* targets = p.if_contains("targets")) {
        for (const json::value& target : targets->as_array()) {
          queries.emplace_back(target.at("expr").as_string());
        }
      }
    }
  }
  static const std::regex kLabelValues(R"(^label_values\((.*), *[a-z_]+\)$)");
  for (const json::value& variable : dashboard.at("templating").at("list").as_array()) {
    if (variable.at("type").as_string() != "query") continue;
    const std::string definition(variable.at("definition").as_string());
    std::smatch m;
    if (std::regex_match(definition, m, kLabelValues)) queries.push_back(m[1]);
  }
  return queries;
}

// The query with the dashboard's variables and Grafana's interval filled in.
std::string Fill(std::string query, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    for (size_t at; (at = query.find(name)) != std::string::npos;) {
      query.replace(at, name.size(), value);
    }
  }
  return query;
}

// How many series Prometheus returns for `query` now; -1 on an error.
int SeriesCount(int port, const std::string& query, std::string& error) {
  const e2e::CurlResult r = e2e::Curl({"-G", fmt::format("http://127.0.0.1:{}/api/v1/query", port),
                                       "--data-urlencode", "query=" + query});
  if (r.exit_code != 0) {
    error = "curl: " + r.raw_stderr;
    return -1;
  }
  boost::system::error_code ec;
  const json::value doc = json::parse(r.reply.body, ec);
  if (ec || r.reply.status != 200) {
    error = r.reply.body;
    return -1;
  }
  return static_cast<int>(doc.at("data").at("result").as_array().size());
}

class DashboardQueriesTest : public metrics_test::CollectorTest {
 protected:
  DashboardQueriesTest() : CollectorTest(SettingsFile::kFixed) {}
};

TEST_F(DashboardQueriesTest, EveryQueryReturnsSeries) {
  const std::vector<std::string> queries = DashboardQueries(ReadJson(TABLEROW_DASHBOARD));
  ASSERT_GE(queries.size(), 20u);

  Admin("USE " + db_ + "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2), (3);" +
        "CREATE TABLE customers (id INT); INSERT INTO customers VALUES (1)");
  // Reuse on, for the panel of count ages.
  WriteSettings(DbKeys("db_count_reuse: 1m\n"));
  e2e::ServiceOptions options;
  options.level = "info";
  options.args = {"--web.enable-exporter-metrics"};
  e2e::Service exporter(options);
  ASSERT_TRUE(exporter.WaitReady());

  e2e::TempDir dir;
  const int web_port = e2e::FreePort();
  std::ofstream(dir.path() / "prometheus.yml") << fmt::format(
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      "scrape_configs:\n  - job_name: tablerow\n"
      "    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
      exporter.port());
  e2e::Process prometheus("/usr/bin/prometheus",
                          {"--config.file=" + (dir.path() / "prometheus.yml").string(),
                           "--storage.tsdb.path=" + (dir.path() / "data").string(),
                           fmt::format("--web.listen-address=127.0.0.1:{}", web_port)},
                          dir.path());

  // Grafana's $__rate_interval is four scrape intervals at least.
  const std::map<std::string, std::string> values = {
      {"$job", "tablerow"},
      {"$instance", fmt::format("127.0.0.1:{}", exporter.port())},
      {"$top", "10"},
      {"$__rate_interval", "4s"}};
  for (const std::string& query : queries) {
    EXPECT_EQ(Fill(query, values).find('$'), std::string::npos) << "a variable left in " << query;
  }
  // Queries over a range (deriv, rate) answer from the second sample on.
  std::map<std::string, std::string> empty;
  for (int i = 0; i < 120 && prometheus.Running(); ++i) {
    empty.clear();
    for (const std::string& query : queries) {
      const std::string filled = Fill(query, values);
      std::string error;
      if (SeriesCount(web_port, filled, error) < 1) empty[filled] = error;
    }
    if (empty.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (const auto& [query, error] : empty)
    ADD_FAILURE() << "no series for " << query << " " << error;
  prometheus.Signal(SIGTERM);
  prometheus.Wait();
  EXPECT_TRUE(empty.empty()) << prometheus.Stderr();
}

}  // namespace
