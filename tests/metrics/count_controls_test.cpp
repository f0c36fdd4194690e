// The optional counting controls against the private MariaDB server: a time
// limit on each count, reuse of recent counts, table filters and a password
// kept in a file of its own.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "collector_fixture.h"
#include "support/wait_for.h"

namespace metrics_test {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Rows = std::map<std::string, double>;
using Clock = std::chrono::steady_clock;

class CountControlsTest : public CollectorTest {
 protected:
  // Counts of the test's account still running at the server, in any form.
  int64_t RunningCounts() const {
    // This statement contains COUNT(*) itself, so the condition on the user is what keeps it out
    // of its own result. stoll throws if the reply does not start with a number.
    return std::stoll(Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" +
                            user_ + "' AND info LIKE '%COUNT(*)%'"));
  }
};

TEST_F(CountControlsTest, ACountOverItsTimeLimitLeavesALockedTableOutAndTheRestExact) {
  Admin("USE " + db_ + "; CREATE TABLE locked (id INT); INSERT INTO locked VALUES (1), (2), (3);" +
        "CREATE TABLE free (id INT); INSERT INTO free VALUES (1)");
  WriteSettings(DbKeys("db_count_timeout: 1s\n"));

  TableLock lock(db_ + ".locked", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  const auto start = Clock::now();
  const Scrape s = RunScrape();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(s.up, 1.0);
  EXPECT_EQ(s.rows, (Rows{{"free", 1}}));
  EXPECT_TRUE(s.ages.empty()) << "ages only where counts may be reused";
  // The server ended the count itself: either limit may come first.
  EXPECT_THAT(s.err, AllOf(HasSubstr("Error getting row count for table locked: failed to query "
                                     "row count for table locked: Error "),
                           AnyOf(HasSubstr("max_statement_time exceeded"),
                                 HasSubstr("Lock wait timeout exceeded"))));
  EXPECT_EQ(Logged(user_, "Query",
                   "SET STATEMENT max_statement_time=1.000000, lock_wait_timeout=1 FOR SELECT "
                   "COUNT(*) FROM `locked`"),
            1);
  EXPECT_TRUE(support::WaitFor([&] { return RunningCounts() == 0; }, std::chrono::seconds(5),
                               std::chrono::milliseconds(50)))
      << "a count of ours still runs";
  ExpectAllClosed(user_);
}

TEST_F(CountControlsTest, TheServerItselfStopsACountThatRunsPastItsLimit) {
  // A few million rows take far longer than 50 ms to count.
  std::string sql = "USE " + db_ + "; CREATE TABLE big (id INT, pad CHAR(32) DEFAULT 'x');" +
                    "INSERT INTO big (id) VALUES (1);";
  // Each statement doubles the table: one row doubled 21 times gives 2^21 = 2,097,152 rows.
  for (int i = 0; i < 21; ++i) sql += "INSERT INTO big (id) SELECT id FROM big;";
  Admin(sql);
  WriteSettings(DbKeys("db_count_timeout: 50ms\n"));

  const Scrape s = RunScrape();
  EXPECT_EQ(s.up, 1.0);
  // big is the only table the test creates, so losing its count leaves no rows at all although the
  // server was reachable.
  EXPECT_TRUE(s.rows.empty());
  // The server's own error, not the client's deadline.
  EXPECT_THAT(s.err, HasSubstr("failed to query row count for table big: Error 1969: Query "
                               "execution was interrupted (max_statement_time exceeded)"));
  EXPECT_THAT(s.err, Not(HasSubstr("no answer within")));
  EXPECT_EQ(RunningCounts(), 0);
  ExpectAllClosed(user_);
}

TEST_F(CountControlsTest, RecentCountsAreReusedWithTheirAge) {
  Admin("USE " + db_ + "; CREATE TABLE a (id INT); INSERT INTO a VALUES (1), (2);" +
        "CREATE TABLE b (id INT); INSERT INTO b VALUES (1)");
  WriteSettings(DbKeys("db_count_timeout: 1s\ndb_count_reuse: 10m\n"));

  const Scrape first = RunScrape();
  EXPECT_EQ(first.rows, (Rows{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(first.ages, (Rows{{"a", 0}, {"b", 0}}));
  EXPECT_THAT(first.families, Contains("tablerow_count_age_seconds"));

  // Within the reuse age a changed table still shows its last count, and a
  // locked one is not even asked for.
  Admin("INSERT INTO " + db_ + ".a VALUES (3)");
  TableLock lock(db_ + ".b", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  Advance(std::chrono::milliseconds(1100));
  const auto start = Clock::now();
  const Scrape second = RunScrape();
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(second.up, 1.0);
  EXPECT_EQ(second.rows, (Rows{{"a", 2}, {"b", 1}}));
  ASSERT_EQ(second.ages.size(), 2u);
  for (const auto& [table, age] : second.ages) {
    EXPECT_GE(age, 1.1) << table;
    EXPECT_LT(age, 2.0 + waited) << table;
  }
  EXPECT_EQ(second.err, "");
  for (const char* table : {"a", "b"}) {
    EXPECT_EQ(Logged(user_, "Query",
                     fmt::format("SET STATEMENT max_statement_time=1.000000, lock_wait_timeout=1 "
                                 "FOR SELECT COUNT(*) FROM `{}`",
                                 table)),
              1)
        << table;
  }
  lock.Release();

  // Without the key every scrape counts again, and no age is shown.
  WriteSettings(DbKeys());
  const Scrape plain = RunScrape();
  EXPECT_EQ(plain.rows, (Rows{{"a", 3}, {"b", 1}}));
  EXPECT_THAT(plain.families, ElementsAre("tablerow_mysql_up", "tablerow_tablerow"));
  ExpectAllClosed(user_);
}

TEST_F(CountControlsTest, AfterAScrapeServedFromMemoryNoConnectionIsOpenedAhead) {
  // With a limit, a scrape opens as many connections alongside the listing
  // as the last one counted on; one that served every table from memory
  // counted on none, so the next logs in once, for the ping and the listing.
  Admin("USE " + db_ +
        "; CREATE TABLE a (id INT); CREATE TABLE b (id INT); CREATE TABLE c (id INT)");
  WriteSettings(DbKeys("db_max_connections: 2\ndb_count_reuse: 10m\n"));
  const Rows want{{"a", 0}, {"b", 0}, {"c", 0}};
  EXPECT_EQ(RunScrape().rows, want);
  EXPECT_EQ(RunScrape().rows, want);

  const int64_t before = Logged(user_, "Connect");
  const Scrape s = RunScrape();
  EXPECT_EQ(s.rows, want);
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(Logged(user_, "Connect") - before, 1);
  ExpectAllClosed(user_);
}

TEST_F(CountControlsTest, TableFiltersChooseWhatIsCountedByWholeName) {
  Admin("USE " + db_ +
        "; CREATE TABLE orders (id INT); CREATE TABLE order_items (id INT);"
        "CREATE TABLE users (id INT); CREATE TABLE tmp_1 (id INT); INSERT INTO users VALUES (1)");
  struct Case {
    std::string keys;
    Rows rows;
  };
  // A table must match the include pattern, if there is one, and must not match the exclude
  // pattern. In the third case 'order.*|users' admits orders, order_items and users, then
  // '.*items' removes order_items.
  const Case cases[] = {
      {"db_tables_include: 'order.*'\n", {{"orders", 0}, {"order_items", 0}}},
      {"db_tables_exclude: 'tmp_.*'\n", {{"orders", 0}, {"order_items", 0}, {"users", 1}}},
      {"db_tables_include: 'order.*|users'\ndb_tables_exclude: '.*items'\n",
       {{"orders", 0}, {"users", 1}}},
      // The pattern must match the whole name, not a part of it.
      {"db_tables_include: order\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    WriteSettings(DbKeys(c.keys));
    const Scrape s = RunScrape();
    EXPECT_EQ(s.up, 1.0);
    // Filtering out every table, as the last case does, is a valid result: no rows, up still 1 and
    // no error.
    EXPECT_EQ(s.rows, c.rows);
    EXPECT_EQ(s.err, "");
  }
  // Tables left out are never counted.
  EXPECT_EQ(Logged(user_, "Query", "SELECT COUNT(*) FROM `tmp_1`"), 0);

  // The group is never closed, so the pattern is not a valid expression. The whole scrape then
  // fails with up 0 instead of going on without the filter.
  WriteSettings(DbKeys("db_tables_exclude: '(tmp'\n"));
  const Scrape s = RunScrape();
  EXPECT_EQ(s.up, 0.0);
  EXPECT_TRUE(s.rows.empty());
  EXPECT_THAT(s.out, HasSubstr("Error loading config: invalid db_tables_exclude \"(tmp\": "));
  ExpectAllClosed(user_);
}

TEST_F(CountControlsTest, ThePasswordMayComeFromAFileAndIsNeverShown) {
  Admin("CREATE TABLE " + db_ + ".t (id INT); INSERT INTO " + db_ + ".t VALUES (1)");
  const std::string secret_path = (own_dir_ / "password").string();
  // The trailing line feed is not part of the password, so the login below also depends on its
  // removal when the file is read.
  std::ofstream(secret_path) << password_ << "\n";
  std::string without_password = DbKeys();
  // Cuts the whole db_password line: the key with its colon and space, the value, and one more
  // character for the line feed. If DbKeys wrote the value in quotes, the length would no longer
  // fit.
  without_password.replace(without_password.find("db_password: "),
                           std::string("db_password: ").size() + password_.size() + 1, "");

  WriteSettings(without_password + "db_password_file: " + secret_path + "\n");
  const Scrape ok = RunScrape();
  EXPECT_EQ(ok.up, 1.0);
  EXPECT_EQ(ok.rows, (Rows{{"t", 1}}));

  struct Case {
    std::string keys;
    std::string error;
  };
  const std::string missing = (own_dir_ / "missing").string();
  // The first case keeps the password line from DbKeys and adds the file key, so both are set. The
  // second has only the file key, pointing to a file that does not exist.
  const Case cases[] = {
      {DbKeys("db_password_file: " + secret_path + "\n"),
       "Error loading config: db_password and db_password_file are both set: set only one"},
      {without_password + "db_password_file: " + missing + "\n",
       "Error loading config: failed to read db_password_file: open " + missing +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    WriteSettings(c.keys);
    const Scrape failed = RunScrape();
    EXPECT_EQ(failed.up, 0.0);
    EXPECT_THAT(failed.out, HasSubstr(c.error));
    // Both output streams are searched together, so the password may appear in neither.
    EXPECT_THAT(failed.out + failed.err, Not(HasSubstr(password_)));
  }
  // A wrong password from the file is refused by the server without being shown.
  std::ofstream(secret_path, std::ios::trunc) << "not-" << password_ << "\n";
  WriteSettings(without_password + "db_password_file: " + secret_path + "\n");
  const Scrape refused = RunScrape();
  EXPECT_EQ(refused.up, 0.0);
  EXPECT_THAT(refused.out + refused.err, HasSubstr("Access denied"));
  // The wrong password is the real one with "not-" in front, so this search would also find the
  // wrong one if it were printed.
  EXPECT_THAT(refused.out + refused.err, Not(HasSubstr(password_)));
}

}  // namespace
}  // namespace metrics_test
