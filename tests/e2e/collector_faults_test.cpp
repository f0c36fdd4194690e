// The built exporter against the private MariaDB server in the situations
// that used to cost a scrape its tables, its time or the server's sessions:
// hostile table names, clients that leave, locks and settings that cannot be
// used as they are.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/service_harness.h"
#include "metrics/collector_fixture.h"
#include "support/wait_for.h"

namespace {

using ::testing::HasSubstr;

class CollectorFaultsTest : public metrics_test::CollectorTest {
 protected:
  CollectorFaultsTest() : CollectorTest(SettingsFile::kFixed) {}

  static e2e::ServiceOptions Options() { return e2e::ServiceOptions().Level("info"); }
};

// A table name with a line feed and a time stamp of its own, whose count
// fails: the line about it stays one line, with the name quoted, and a
// plain name is written as it always was.
TEST_F(CollectorFaultsTest, TableNamesCannotForgeLogLines) {
  const std::string forged = "x\n2020/01/01 00:00:00 forged \x1b[2K";
  Admin("USE " + db_ + "; CREATE TABLE counted (id INT); CREATE TABLE plain_denied (id INT);" +
        "CREATE TABLE " + metrics_test::Ident(forged) + " (id INT);" + "REVOKE ALL ON " + db_ +
        ".* FROM '" + user_ + "'@'%'; GRANT SELECT ON " + db_ + ".counted TO '" + user_ +
        "'@'%'; GRANT INSERT ON " + db_ + ".plain_denied TO '" + user_ + "'@'%'; GRANT INSERT ON " +
        db_ + "." + metrics_test::Ident(forged) + " TO '" + user_ + "'@'%'");
  WriteSettings(DbKeys());
  e2e::Service service(Options());
  ASSERT_TRUE(service.WaitReady());

  const e2e::CurlResult scraped = e2e::Curl({service.Url("/metrics")});
  ASSERT_EQ(scraped.exit_code, 0) << scraped.raw_stderr;
  EXPECT_THAT(scraped.reply.body, HasSubstr("tablerow_mysql_up 1\n"));
  EXPECT_THAT(scraped.reply.body, HasSubstr("tablerow_tablerow{table=\"counted\"} 0\n"));

  std::string err;
  ASSERT_TRUE(support::WaitFor(
      [&] {
        err = service.process().Stderr();
        return e2e::CountLines(err, "Error getting row count for table") == 2;
      },
      std::chrono::seconds(10)))
      << err;
  const std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  for (const std::string& line : e2e::Lines(err)) {
    if (line.empty() || line.starts_with("level=")) continue;  // the process logger's
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_match(line, stamped));
    EXPECT_FALSE(line.starts_with("2020/01/01")) << "a forged line";
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
  EXPECT_THAT(
      err,
      HasSubstr(" Error getting row count for table plain_denied: failed to query "
                "row count for table plain_denied: Error 1142: SELECT command denied to user"));
  EXPECT_THAT(err,
              HasSubstr(" Error getting row count for table \"x\\n2020/01/01 00:00:00 forged "
                        "\\x1b[2K\": failed to query row count for table \"x\\n2020/01/01 "
                        "00:00:00 forged \\x1b[2K\": Error 1142: SELECT command denied to user"));
}

}  // namespace
