// The built exporter counting several schemas of the private MariaDB server
// (db_names, db_names_include), scraped with curl and read by promtool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "e2e/service_harness.h"
#include "metrics/schemas_fixture.h"
#include "support/wait_for.h"

namespace {

using ::testing::HasSubstr;

// What promtool's linter says about `text`, less its complaints about
// counters without the _total suffix (the names of this exporter's counters
// are fixed); empty when nothing else is said.
std::string PromtoolBeyondTotal(const std::string& text) {
  e2e::TempDir dir;
  const auto input = dir.path() / "scrape.txt";
  std::ofstream(input, std::ios::binary) << text;
  const std::string command = "/usr/bin/promtool check metrics < " + input.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buf[512];
  while (const size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ::pclose(pipe);
  std::istringstream lines(output);
  std::string line, rest;
  while (std::getline(lines, line)) {
    if (line.find("counter metrics should have \"_total\" suffix") == std::string::npos) {
      rest += line + "\n";
    }
  }
  return rest;
}

// The lines of one family's series in a text reply.
std::string SeriesOf(const std::string& body, const std::string& family) {
  std::istringstream lines(body);
  std::string line, series;
  while (std::getline(lines, line)) {
    if (line.starts_with(family + "{") || line.starts_with(family + " ")) series += line + "\n";
  }
  return series;
}

class SchemasBinaryTest : public metrics_test::SchemasFixture {
 protected:
  SchemasBinaryTest() : SchemasFixture(SettingsFile::kFixed) {}

  std::string Scrape(e2e::Service& service) {
    const e2e::CurlResult scraped = e2e::Curl({service.Url("/metrics")});
    EXPECT_EQ(scraped.exit_code, 0) << scraped.raw_stderr;
    EXPECT_EQ(scraped.reply.status, 200);
    return scraped.reply.body;
  }
};

TEST_F(SchemasBinaryTest, CountsEachSchemaUnderItsOwnLabelAndReportsBadSettings) {
  WriteSettings(ServerKeys("db_names:\n  - " + db_ + "\n  - " + SchemaB() + "\n  - '" + odd_ +
                           "'\n  - " + EmptySchema() + "\n  - " + SecretSchema() +
                           "\n  - information_schema\n"));
  e2e::ServiceOptions options;
  options.level = "info";
  e2e::Service service(options);
  ASSERT_TRUE(service.WaitReady());

  std::string body = Scrape(service);
  EXPECT_THAT(body, HasSubstr("# TYPE tablerow_mysql_up counter\ntablerow_mysql_up 1\n"));
  // Sorted by schema, then table; the view, the empty schema and the one we
  // may not read have no series.
  const std::string o = "tablerow_tablerow{schema=\"";
  EXPECT_EQ(SeriesOf(body, "tablerow_tablerow"),
            o + db_ + "\",table=\"order lines\"} 0\n" + o + db_ + "\",table=\"orders\"} 3\n" + o +
                odd_ + "\",table=\"order lines\"} 4\n" + o + odd_ + "\",table=\"orders\"} 7\n" + o +
                SchemaB() + "\",table=\"order lines\"} 2\n" + o + SchemaB() +
                "\",table=\"orders\"} 5\n");
  EXPECT_EQ(PromtoolBeyondTotal(body), "") << body;

  // With reuse, the ages carry the schema too.
  WriteSettings(ServerKeys("db_names_include: '" + db_ + "(_b)?'\ndb_count_reuse: 1h\n"));
  body = Scrape(service);
  const std::string a = "tablerow_count_age_seconds{schema=\"";
  EXPECT_EQ(SeriesOf(body, "tablerow_count_age_seconds"),
            a + db_ + "\",table=\"order lines\"} 0\n" + a + db_ + "\",table=\"orders\"} 0\n" + a +
                SchemaB() + "\",table=\"order lines\"} 0\n" + a + SchemaB() +
                "\",table=\"orders\"} 0\n");
  EXPECT_EQ(PromtoolBeyondTotal(body), "") << body;

  // db_name beside them is a settings error, reported as the others are.
  WriteSettings(ServerKeys("db_name: " + db_ + "\ndb_names: [" + SchemaB() + "]\n"));
  body = Scrape(service);
  EXPECT_THAT(body, HasSubstr("tablerow_mysql_up 0\n"));
  EXPECT_EQ(SeriesOf(body, "tablerow_tablerow"), "");
  EXPECT_TRUE(support::WaitFor(
      [&] {
        return service.process().Stdout().find(
                   "Error loading config: db_name and db_names are both set: set only one\n") !=
               std::string::npos;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50)))
      << service.process().Stdout();
  ExpectAllClosed(user_);
}

}  // namespace
