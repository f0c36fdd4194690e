// The built exporter with and without --web.enable-exporter-metrics, against
// the private MariaDB server, scraped with curl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service_harness.h"
#include "metrics/collector_fixture.h"
#include "support/wait_for.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The families of a text reply, each with its HELP, TYPE and series lines.
std::map<std::string, std::string> Families(const std::string& body) {
  std::map<std::string, std::string> families;
  std::istringstream in(body);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) name = line.substr(7, line.find(' ', 7) - 7);
    families[name] += line + "\n";
  }
  return families;
}

// What promtool's linter says about `text`; empty when it has nothing to say.
std::string Promtool(const std::string& text) {
  e2e::TempDir dir;
  const auto input = dir.path() / "scrape.txt";
  std::ofstream(input, std::ios::binary) << text;
  const std::string command = "/usr/bin/promtool check metrics < " + input.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buf[512];
  while (const size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "(promtool failed)";
  return output;
}

// The value of the series `series` (name and labels as written) in a text
// reply; -1 when it is not there.
double ValueOf(const std::string& body, const std::string& series) {
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

class ExporterMetricsTest : public metrics_test::CollectorTest {
 protected:
  ExporterMetricsTest() : CollectorTest(SettingsFile::kFixed) {}

  // A scrape as Prometheus makes it, announcing its time limit.
  std::string Scrape(e2e::Service& service, const std::string& timeout = "") {
    std::vector<std::string> args = {service.Url("/metrics")};
    if (!timeout.empty()) {
      args.insert(args.begin(), {"-H", "X-Prometheus-Scrape-Timeout-Seconds: " + timeout});
    }
    const e2e::CurlResult scraped = e2e::Curl(args);
    EXPECT_EQ(scraped.exit_code, 0) << scraped.raw_stderr;
    EXPECT_EQ(scraped.reply.status, 200);
    return scraped.reply.body;
  }
};

const char* const kProcessFamilies[] = {
    "process_cpu_seconds_total",  "process_max_fds",
    "process_open_fds",           "process_resident_memory_bytes",
    "process_start_time_seconds", "process_virtual_memory_bytes"};

// Without the option the reply is the row counts and nothing else; with it,
// the same families come out unchanged beside the exporter's own.
TEST_F(ExporterMetricsTest, TheOptionAddsFamiliesAndChangesNoneOfTheOthers) {
  Admin("USE " + db_ + "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2);" +
        "CREATE TABLE `order lines` (id INT); INSERT INTO `order lines` VALUES (1)");
  WriteSettings(DbKeys());

  e2e::Service plain;
  ASSERT_TRUE(plain.WaitReady());
  const std::string without = Scrape(plain, "7.5");
  EXPECT_EQ(without,
            "# HELP tablerow_mysql_up mysql connection status\n"
            "# TYPE tablerow_mysql_up counter\n"
            "tablerow_mysql_up 1\n"
            "# HELP tablerow_tablerow tablerow\n"
            "# TYPE tablerow_tablerow counter\n"
            "tablerow_tablerow{table=\"order lines\"} 1\n"
            "tablerow_tablerow{table=\"orders\"} 2\n");

  e2e::Service with(e2e::ServiceOptions().Args({"--web.enable-exporter-metrics"}));
  ASSERT_TRUE(with.WaitReady());
  std::map<std::string, std::string> families = Families(Scrape(with, "7.5"));
  const std::map<std::string, std::string> spec_families = Families(without);
  for (const auto& [name, text] : spec_families) {
    EXPECT_EQ(families[name], text);
    families.erase(name);
  }

  EXPECT_THAT(families["tablerow_exporter_build_info"],
              ContainsRegex("\ntablerow_exporter_build_info\\{revision=\"([0-9a-f]+|unknown)\","
                            "version=\"1.0.0\"\\} 1\n$"));
  EXPECT_THAT(families["tablerow_exporter_scrape_timeout_seconds"],
              HasSubstr("\ntablerow_exporter_scrape_timeout_seconds 7.5\n"));
  EXPECT_FALSE(Families(Scrape(with)).contains("tablerow_exporter_scrape_timeout_seconds"));
  for (const char* name : kProcessFamilies) {
    SCOPED_TRACE(name);
    EXPECT_THAT(families[name], ContainsRegex("\n" + std::string(name) + " [0-9.e+]+\n$"));
  }
  std::string ours;
  for (const auto& [name, text] : families) ours += text;
  EXPECT_EQ(Promtool(ours), "") << ours;
}

// Known events, and what the exporter's own families say after each: a count
// stopped by the time limit on a locked table, counts reused, a count shared
// by two overlapping scrapes, and a refused login.
TEST_F(ExporterMetricsTest, FamiliesFollowKnownEvents) {
  Admin("USE " + db_ + "; CREATE TABLE a (id INT); INSERT INTO a VALUES (1), (2);" +
        "CREATE TABLE b (id INT); CREATE TABLE locked (id INT); INSERT INTO locked VALUES (1)");
  WriteSettings(DbKeys("db_count_timeout: 1s\ndb_count_reuse: 1h\n"));
  e2e::Service service(e2e::ServiceOptions().Args({"--web.enable-exporter-metrics"}));
  ASSERT_TRUE(service.WaitReady());
  const auto outcomes = [](const std::string& body) {
    std::map<std::string, double> got;
    for (const char* o : {"counted", "reused", "shared", "failed", "timed_out"}) {
      got[o] = ValueOf(body, fmt::format("tablerow_exporter_counts_total{{outcome=\"{}\"}}", o));
    }
    return got;
  };
  using Outcomes = std::map<std::string, double>;

  // The locked table's count is stopped by the limit; a and b are counted.
  std::string body;
  {
    TableLock lock(db_ + ".locked", "lock-" + db_);
    ASSERT_FALSE(lock.Session().empty());
    body = Scrape(service, "10");
  }
  EXPECT_EQ(
      outcomes(body),
      (Outcomes{{"counted", 2}, {"reused", 0}, {"shared", 0}, {"failed", 0}, {"timed_out", 1}}));
  EXPECT_EQ(ValueOf(body, "tablerow_tablerow{table=\"locked\"}"), -1);
  EXPECT_EQ(ValueOf(body, "tablerow_exporter_scrapes_total"), 1);
  const double scrape = ValueOf(body, "tablerow_exporter_scrape_duration_seconds");
  const double listing = ValueOf(body, "tablerow_exporter_listing_duration_seconds");
  EXPECT_GE(scrape, 0.9) << "the scrape waited for the time limit";
  EXPECT_GT(listing, 0);
  EXPECT_LT(listing, scrape);
  for (const char* table : {"a", "b"}) {
    const double took = ValueOf(
        body, fmt::format("tablerow_exporter_count_duration_seconds{{table=\"{}\"}}", table));
    EXPECT_GT(took, 0) << table;
    EXPECT_LT(took, 0.9) << table;
  }
  EXPECT_EQ(ValueOf(body, "tablerow_exporter_count_duration_seconds{table=\"locked\"}"), -1)
      << "a table without a count served has no duration either";

  // Unlocked: a and b come from memory with their durations, locked is counted.
  body = Scrape(service, "10");
  EXPECT_EQ(
      outcomes(body),
      (Outcomes{{"counted", 3}, {"reused", 2}, {"shared", 0}, {"failed", 0}, {"timed_out", 1}}));
  EXPECT_GT(ValueOf(body, "tablerow_exporter_count_duration_seconds{table=\"a\"}"), 0);
  EXPECT_GT(ValueOf(body, "tablerow_exporter_count_duration_seconds{table=\"locked\"}"), 0);

  // Two overlapping scrapes: the second joins the first's count of a new
  // table, held up by a lock without a time limit.
  WriteSettings(DbKeys("db_count_reuse: 1h\n"));
  Admin("USE " + db_ + "; CREATE TABLE late (id INT)");
  std::future<std::string> first, second;
  {
    TableLock lock(db_ + ".late", "late-" + db_);
    ASSERT_FALSE(lock.Session().empty());
    first = std::async(std::launch::async, [&] { return Scrape(service, "10"); });
    ASSERT_FALSE(CountingSession("late").empty());
    const int64_t listed = Logged(user_, "Close stmt");
    second = std::async(std::launch::async, [&] { return Scrape(service, "10"); });
    // Once the second scrape has read its listing it serves the other tables
    // from memory and joins the count of late at once, without a word to
    // the server; the lock goes after that.
    ASSERT_TRUE(support::WaitFor([&] { return Logged(user_, "Close stmt") > listed; }, 10s));
  }
  const std::string first_body = first.get();
  const std::string second_body = second.get();
  EXPECT_EQ(ValueOf(first_body, "tablerow_tablerow{table=\"late\"}"), 0);
  EXPECT_EQ(ValueOf(second_body, "tablerow_tablerow{table=\"late\"}"), 0);
  // Both served a, b and locked from memory, and so does this scrape.
  EXPECT_EQ(outcomes(Scrape(service, "10")), (Outcomes{{"counted", 4},
                                                       {"reused", 2 + 3 + 3 + 4},
                                                       {"shared", 1},
                                                       {"failed", 0},
                                                       {"timed_out", 1}}));

  // Every login made shows at the server; a wrong password is refused.
  body = Scrape(service, "10");
  const double made = ValueOf(body, "tablerow_exporter_logins_total{outcome=\"made\"}");
  EXPECT_EQ(made, static_cast<double>(Logged(user_, "Connect")));
  EXPECT_EQ(ValueOf(body, "tablerow_exporter_logins_total{outcome=\"refused\"}"), 0);
  WriteSettings(DbKeys() + "db_password: wrong\n");
  body = Scrape(service, "10");
  EXPECT_EQ(ValueOf(body, "tablerow_mysql_up"), 0);
  EXPECT_EQ(ValueOf(body, "tablerow_exporter_logins_total{outcome=\"made\"}"), made);
  EXPECT_EQ(ValueOf(body, "tablerow_exporter_logins_total{outcome=\"refused\"}"), 1);
  EXPECT_EQ(ValueOf(body, "tablerow_exporter_listing_duration_seconds"), -1)
      << "nothing was listed";
  EXPECT_EQ(ValueOf(body, "tablerow_exporter_scrapes_total"), 7);
}

}  // namespace
