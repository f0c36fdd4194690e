// The built exporter against the private MariaDB server in the situations
// that used to cost a scrape its tables, its time or the server's sessions:
// hostile table names, clients that leave, locks and settings that cannot be
// used as they are.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/service_harness.h"
#include "metrics/collector_fixture.h"
#include "support/wait_for.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CollectorFaultsTest : public metrics_test::CollectorTest {
 protected:
  CollectorFaultsTest() : CollectorTest(SettingsFile::kFixed) {}

  static e2e::ServiceOptions Options() { return e2e::ServiceOptions().Level("info"); }

  // Sessions of the test's account at the server.
  int64_t Sessions() {
    return std::stoll(
        Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" + user_ + "'"));
  }

  // Sessions of the test's account running the count of `table`.
  int64_t CountsRunning(const std::string& table) {
    return std::stoll(Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" +
                            user_ + "' AND info LIKE " +
                            Literal("%COUNT(*) FROM `" + table + "`")));
  }
};

constexpr const char* kGetMetrics = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";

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

// Twenty scrapes whose clients leave while one of the tables is locked: the
// count nobody waits for any more is stopped and every session of those
// scrapes leaves the server, though the lock stays. The next scrape, after
// the lock, is exact.
TEST_F(CollectorFaultsTest, ScrapesLeftByTheirClientsLeaveNoSessionBehind) {
  Admin("USE " + db_ + "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2);" +
        "CREATE TABLE items (id INT); INSERT INTO items VALUES (1)");
  WriteSettings(DbKeys());
  e2e::Service service(Options());
  ASSERT_TRUE(service.WaitReady());

  auto lock = std::make_unique<TableLock>(db_ + ".orders", "lock-" + db_);
  ASSERT_FALSE(lock->Session().empty());
  std::vector<std::unique_ptr<e2e::RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<e2e::RawClient>(service.port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->Send(kGetMetrics));
  }
  ASSERT_TRUE(
      support::WaitFor([&] { return CountsRunning("orders") == 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(support::WaitFor([&] { return Sessions() >= 20; }, std::chrono::seconds(10)))
      << "every scrape holds its ping's connection: " << Sessions();
  clients.clear();

  int64_t left = -1;
  EXPECT_TRUE(support::WaitFor([&] { return (left = Sessions()) == 0; }, std::chrono::seconds(5),
                               std::chrono::milliseconds(100)))
      << left << " sessions of the abandoned scrapes remain";
  EXPECT_FALSE(lock->Session().empty()) << "the lock was to be held throughout";
  lock.reset();

  const e2e::CurlResult scraped = e2e::Curl({service.Url("/metrics")});
  ASSERT_EQ(scraped.exit_code, 0) << scraped.raw_stderr;
  EXPECT_THAT(scraped.reply.body, HasSubstr("tablerow_mysql_up 1\n"));
  EXPECT_THAT(scraped.reply.body, HasSubstr("tablerow_tablerow{table=\"items\"} 1\n"));
  EXPECT_THAT(scraped.reply.body, HasSubstr("tablerow_tablerow{table=\"orders\"} 2\n"));
  EXPECT_THAT(service.process().Stderr(), Not(HasSubstr("the scrape's client has gone")));
}

// A scrape with a time limit joins a count that a scrape without one
// started, on a locked table: it answers within its own limit, without that
// table, and the count goes on for the scrape that started it, which gets it
// once the lock ends.
TEST_F(CollectorFaultsTest, AJoinerWaitsNoLongerThanItsOwnLimit) {
  Admin("USE " + db_ + "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2);" +
        "CREATE TABLE items (id INT); INSERT INTO items VALUES (1)");
  WriteSettings(DbKeys());
  e2e::Service service(Options());
  ASSERT_TRUE(service.WaitReady());

  TableLock lock(db_ + ".orders", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto unlimited = std::async(std::launch::async, [&] {
    return e2e::Curl({"--max-time", "60", service.Url("/metrics")});
  });
  ASSERT_TRUE(
      support::WaitFor([&] { return CountsRunning("orders") == 1; }, std::chrono::seconds(10)));

  WriteSettings(DbKeys("db_count_timeout: 2s\n"));
  const auto began = std::chrono::steady_clock::now();
  const e2e::CurlResult limited = e2e::Curl({"--max-time", "20", service.Url("/metrics")});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(limited.exit_code, 0) << limited.raw_stderr;
  // Its own limit and a little; the lock would hold it for two minutes.
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_THAT(limited.reply.body, HasSubstr("tablerow_mysql_up 1\n"));
  EXPECT_THAT(limited.reply.body, HasSubstr("tablerow_tablerow{table=\"items\"} 1\n"));
  EXPECT_THAT(limited.reply.body, Not(HasSubstr("table=\"orders\"")));
  EXPECT_THAT(service.process().Stderr(),
              HasSubstr(" Error getting row count for table orders: failed to query row count for "
                        "table orders: no answer within 2s from the count under way for another "
                        "scrape\n"));
  EXPECT_EQ(CountsRunning("orders"), 1) << "the count goes on for the scrape that started it";

  lock.Release();
  const e2e::CurlResult first = unlimited.get();
  ASSERT_EQ(first.exit_code, 0) << first.raw_stderr;
  EXPECT_THAT(first.reply.body, HasSubstr("tablerow_tablerow{table=\"orders\"} 2\n"));
}

// An alternation of `names` plus table names made up to reach `bytes`.
std::string Alternation(const std::string& names, size_t bytes) {
  std::string pattern = names;
  for (int i = 0; pattern.size() < bytes; ++i) pattern += fmt::format("|unlisted_{:06}", i);
  return pattern;
}

// A table filter as long as a long list of names is taken; one longer than
// the documented size is a settings error that names the key and the size,
// not the pattern, and the scrape says it is down.
TEST_F(CollectorFaultsTest, TableFiltersOverTheSizeTakenAreSettingsErrors) {
  Admin("USE " + db_ + "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2);" +
        "CREATE TABLE items (id INT)");
  const std::string taken = Alternation("orders", 32 * 1024 - 20);
  WriteSettings(DbKeys("db_tables_include: '" + taken + "'\n"));
  e2e::Service service(Options());
  ASSERT_TRUE(service.WaitReady());
  for (int scrape = 0; scrape < 2; ++scrape) {
    const e2e::CurlResult scraped = e2e::Curl({service.Url("/metrics")});
    ASSERT_EQ(scraped.exit_code, 0) << scraped.raw_stderr;
    EXPECT_THAT(scraped.reply.body, HasSubstr("tablerow_mysql_up 1\n"));
    EXPECT_THAT(scraped.reply.body, HasSubstr("tablerow_tablerow{table=\"orders\"} 2\n"));
    EXPECT_THAT(scraped.reply.body, Not(HasSubstr("table=\"items\"")));
  }

  const std::string too_long = Alternation("orders", 32 * 1024 + 1);
  WriteSettings(DbKeys("db_tables_exclude: '" + too_long + "'\n"));
  const e2e::CurlResult refused = e2e::Curl({service.Url("/metrics")});
  ASSERT_EQ(refused.exit_code, 0) << refused.raw_stderr;
  EXPECT_THAT(refused.reply.body, HasSubstr("tablerow_mysql_up 0\n"));
  EXPECT_THAT(refused.reply.body, Not(HasSubstr("tablerow_tablerow")));
  std::string out;
  EXPECT_TRUE(support::WaitFor(
      [&] {
        out = service.process().Stdout();
        return out.find("Error loading config") != std::string::npos;
      },
      std::chrono::seconds(5)));
  EXPECT_THAT(out, HasSubstr(fmt::format("Error loading config: invalid db_tables_exclude: the "
                                         "pattern is {} bytes, more than the 32768 taken\n",
                                         too_long.size())));
  EXPECT_THAT(out, Not(HasSubstr("unlisted_")));
}

// A NUL in a database key, written in the file or read from the password
// file, would cut the text short where the connector reads it: the login
// would succeed with the password's first part. It is a settings error
// naming the key, never the value.
TEST_F(CollectorFaultsTest, ANulInADatabaseKeyIsASettingsErrorNamingTheKey) {
  Admin("USE " + db_ + "; CREATE TABLE orders (id INT)");
  const std::string secret_file =
      (std::filesystem::temp_directory_path() / ("tablerow-secret-" + db_)).string();
  std::ofstream(secret_file, std::ios::binary) << password_ << std::string(1, '\0') << "tail\n";
  struct Case {
    std::string keys;
    std::string error;
  };
  const std::string base = DbKeys();
  const std::string without_password = base.substr(0, base.find("db_password:")) +
                                       base.substr(base.find('\n', base.find("db_password:")) + 1);
  const Case cases[] = {
      {without_password + "db_password: \"" + password_ + "\\0tail\"\n",
       "invalid db_password: the value holds a NUL byte"},
      {without_password + "db_password_file: " + secret_file + "\n",
       "invalid db_password_file: the password read holds a NUL byte"},
      {base + "db_name: \"" + db_ + "\\0x\"\n", "invalid db_name: the value holds a NUL byte"},
      {base + "db_names: [\"" + db_ + "\\0x\"]\n", "invalid db_names: a name holds a NUL byte"},
      {base + "db_socket: \"/run/x\\0y\"\n", "invalid db_socket: the value holds a NUL byte"},
      {base + "db_tls_mode: required\ndb_tls_ca_file: \"/etc/ssl/ca.pem\\0x\"\n",
       "invalid db_tls_ca_file: the value holds a NUL byte"},
  };
  e2e::Service service(Options());
  ASSERT_TRUE(service.WaitReady());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    WriteSettings(c.keys);
    const e2e::CurlResult scraped = e2e::Curl({service.Url("/metrics")});
    ASSERT_EQ(scraped.exit_code, 0) << scraped.raw_stderr;
    EXPECT_THAT(scraped.reply.body, HasSubstr("tablerow_mysql_up 0\n"));
    std::string out;
    EXPECT_TRUE(support::WaitFor(
        [&] {
          out = service.process().Stdout();
          return out.find(c.error) != std::string::npos;
        },
        std::chrono::seconds(5)))
        << out;
  }
  const std::string out = service.process().Stdout();
  EXPECT_THAT(out, Not(HasSubstr(password_)));
  EXPECT_THAT(service.process().Stderr(), Not(HasSubstr(password_)));
  std::filesystem::remove(secret_file);
}

}  // namespace
