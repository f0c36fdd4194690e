// The built exporter against the private MariaDB server while a schema change
// holds the metadata lock of one table: the catalogue listing waits on that
// lock, and with db_count_timeout it waits no longer than a count would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "e2e/service_harness.h"
#include "metrics/collector_fixture.h"
#include "support/wait_for.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A statement of the admin's, run in the background until it ends or is
// killed; its outcome is not the test's business.
class BackgroundStatement {
 public:
  explicit BackgroundStatement(const std::string& sql) {
    const std::string command =
        metrics_test::Env("TABLEROW_TEST_MYSQL_ADMIN") + " -e \"" + sql + "\" >/dev/null 2>&1";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~BackgroundStatement() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  BackgroundStatement(const BackgroundStatement&) = delete;
  BackgroundStatement& operator=(const BackgroundStatement&) = delete;

 private:
  pid_t pid_ = -1;
};

class ListingLimitTest : public metrics_test::CollectorTest {
 protected:
  ListingLimitTest() : CollectorTest(SettingsFile::kFixed) {}

  // The id of the session running the statement that begins with `prefix`
  // and is waiting for a metadata lock; empty when there is none.
  std::string WaitingSession(const std::string& prefix) {
    return Admin(
        "SELECT id FROM information_schema.processlist WHERE state = 'Waiting for table "
        "metadata lock' AND info LIKE " +
        Literal(prefix + "%"));
  }

  // Sessions of the test's account listing the catalogue.
  int64_t ListingsRunning() {
    return std::stoll(Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" +
                            user_ + "' AND info LIKE '%information_schema.tables%'"));
  }
};

// RENAME TABLE of two tables takes the exclusive metadata lock of the first
// (in name order) and, holding it, waits for the second, which a LOCK TABLES
// session keeps: a schema change under way, as ALTER TABLE ...
// ALGORITHM=COPY, LOCK=EXCLUSIVE is for as long as it copies. The listing
// waits on that lock: with db_count_timeout 1s the server stops it at the
// limit and the scrape says the exporter is down, with the server's error;
// without the key the listing waits, and once the change is given up every
// table is counted.
TEST_F(ListingLimitTest, AListingHeldByASchemaChangeStopsAtTheCountLimit) {
  Admin("USE " + db_ + "; CREATE TABLE a_renamed (id INT); INSERT INTO a_renamed VALUES (1), (2);" +
        "CREATE TABLE z_held (id INT); INSERT INTO z_held VALUES (1)");
  TableLock lock(db_ + ".z_held", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  const std::string rename = "RENAME TABLE " + db_ + ".a_renamed TO " + db_ + ".a_renamed2, " +
                             db_ + ".z_held TO " + db_ + ".z_held2";
  BackgroundStatement change(rename);
  std::string change_session;
  ASSERT_TRUE(support::WaitFor([&] { return !(change_session = WaitingSession(rename)).empty(); },
                               std::chrono::seconds(10)));

  WriteSettings(DbKeys("db_count_timeout: 1s\n"));
  e2e::Service service(e2e::ServiceOptions().Level("info"));
  ASSERT_TRUE(service.WaitReady());
  const auto began = std::chrono::steady_clock::now();
  const e2e::CurlResult limited = e2e::Curl({"--max-time", "30", service.Url("/metrics")});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(limited.exit_code, 0) << limited.raw_stderr;
  // The limit, the client's grace of a second, and a margin; the change
  // would hold the listing for a day.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_THAT(limited.reply.body, HasSubstr("tablerow_mysql_up 0\n"));
  EXPECT_THAT(limited.reply.body, Not(HasSubstr("tablerow_tablerow")));
  std::string err;
  EXPECT_TRUE(support::WaitFor(
      [&] {
        err = service.process().Stderr();
        return err.find("Error getting table row counts") != std::string::npos;
      },
      std::chrono::seconds(5)));
  EXPECT_THAT(err, HasSubstr(" Error getting table row counts: failed to get non-system tables: "
                             "failed to query tables: Error 1969: Query execution was interrupted "
                             "(max_statement_time exceeded)\n"));
  EXPECT_EQ(Logged(user_, "Execute",
                   "SET STATEMENT max_statement_time=1.000000, lock_wait_timeout=1 FOR "
                   "SELECT table_name\n\t\tFROM information_schema.tables\n"
                   "\t\tWHERE table_schema = '" +
                       db_ + "'\n\t\t  AND table_type = 'BASE TABLE'"),
            1);
  EXPECT_EQ(ListingsRunning(), 0) << "the server left a listing of ours running";
  EXPECT_FALSE(WaitingSession(rename).empty()) << "the change was to wait throughout";

  WriteSettings(DbKeys());
  auto unlimited = std::async(std::launch::async, [&] {
    return e2e::Curl({"--max-time", "60", service.Url("/metrics")});
  });
  ASSERT_TRUE(support::WaitFor([&] { return !WaitingSession("SELECT table_name\n").empty(); },
                               std::chrono::seconds(10)))
      << "without the key the listing waits on the lock";
  Admin("KILL " + change_session);
  lock.Release();
  const e2e::CurlResult waited = unlimited.get();
  ASSERT_EQ(waited.exit_code, 0) << waited.raw_stderr;
  EXPECT_THAT(waited.reply.body, HasSubstr("tablerow_mysql_up 1\n"));
  EXPECT_THAT(waited.reply.body, HasSubstr("tablerow_tablerow{table=\"a_renamed\"} 2\n"));
  EXPECT_THAT(waited.reply.body, HasSubstr("tablerow_tablerow{table=\"z_held\"} 1\n"));
}

}  // namespace
