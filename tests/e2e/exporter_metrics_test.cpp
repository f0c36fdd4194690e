// The built exporter with and without --web.enable-exporter-metrics, against
// the private MariaDB server, scraped with curl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service_harness.h"
#include "metrics/collector_fixture.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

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

}  // namespace
