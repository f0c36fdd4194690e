// Several tables counted by one statement (db_count_batch) against the
// private MariaDB server, and the statements sent without the key.

#include "metrics/count_batch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "collector_fixture.h"
#include "metrics/scrape_plan.h"
#include "schemas_fixture.h"
#include "support/wait_for.h"

namespace metrics_test {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Rows = std::map<std::string, double>;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BatchCountQueryTest, NamesEachTableByItsPlaceAndQuotesIt) {
  std::string sql = "left over";
  metrics::AssignBatchCountQuery(sql, {{"", "a"}, {"", "back`tick"}, {"", "with space"}}, {}, true);
  EXPECT_EQ(sql,
            "SELECT 0,COUNT(*) FROM `a` UNION ALL SELECT 1,COUNT(*) FROM `back``tick` UNION ALL "
            "SELECT 2,COUNT(*) FROM `with space`");
  // With schemas, tables of one name stay apart: each is named with its
  // schema, and its row by its place.
  metrics::AssignBatchCountQuery(sql, {{"s`1", "t"}, {"s2", "t"}}, {}, true);
  EXPECT_EQ(sql, "SELECT 0,COUNT(*) FROM `s``1`.`t` UNION ALL SELECT 1,COUNT(*) FROM `s2`.`t`");
  // A time limit holds for the statement as a whole.
  metrics::AssignBatchCountQuery(sql, {{"", "a"}, {"", "b"}}, std::chrono::seconds(8), true);
  EXPECT_EQ(sql,
            "SET STATEMENT max_statement_time=8.000000, lock_wait_timeout=8 FOR SELECT "
            "0,COUNT(*) FROM `a` UNION ALL SELECT 1,COUNT(*) FROM `b`");
  metrics::AssignBatchCountQuery(sql, {{"", "a"}, {"", "b"}}, std::chrono::milliseconds(1500),
                                 false);
  EXPECT_EQ(sql,
            "SELECT /*+ MAX_EXECUTION_TIME(1500) SET_VAR(lock_wait_timeout=2) */ 0,COUNT(*) FROM "
            "`a` UNION ALL SELECT 1,COUNT(*) FROM `b`");
}

TEST(BatchCountQueryTest, TheKeyTakesZeroToTheMaximum) {
  for (int64_t batch : {int64_t{0}, int64_t{1}, static_cast<int64_t>(metrics::kMaxCountBatch)}) {
    metrics::Config config;
    config.count_batch = batch;
    auto plan = metrics::PlanScrape(config);
    ASSERT_TRUE(plan.has_value()) << batch;
    EXPECT_EQ(plan->counting.batch, static_cast<size_t>(batch));
  }
  for (int64_t batch : {int64_t{-1}, static_cast<int64_t>(metrics::kMaxCountBatch) + 1}) {
    metrics::Config config;
    config.count_batch = batch;
    auto plan = metrics::PlanScrape(config);
    ASSERT_FALSE(plan.has_value()) << batch;
    EXPECT_EQ(plan.error().message(),
              fmt::format("invalid db_count_batch {}: must be 0 (one table per statement) to 1000",
                          batch));
  }
}

class CountBatchTest : public CollectorTest {
 protected:
  // Tables `prefix`0 .. `prefix`(n-1), table i holding i % 7 rows.
  Rows MakeTables(const std::string& prefix, int n) {
    std::string sql = "USE " + db_ + ";";
    Rows want;
    for (int i = 0; i < n; ++i) {
      const std::string name = fmt::format("{}{}", prefix, i);
      sql += fmt::format("CREATE TABLE {} (id INT);", Ident(name));
      if (i % 7 > 0) {
        sql += fmt::format("INSERT INTO {} SELECT seq FROM seq_1_to_{};", Ident(name), i % 7);
      }
      want[name] = i % 7;
    }
    Admin(sql);
    return want;
  }

  // Every statement our account sent as a plain query, in the order the
  // server logged them.
  std::vector<std::string> Queries() {
    std::string escaped;
    for (char c : user_) {
      if (c == '_') escaped += "\\\\";
      escaped.push_back(c);
    }
    return Lines(
        Admin("SELECT REPLACE(CONVERT(argument USING utf8mb4), '\\n', ' ') FROM mysql.general_log "
              "WHERE command_type = 'Query' AND user_host LIKE '" +
              escaped + "[%' ORDER BY event_time"));
  }
  // Those that count tables in one statement.
  std::vector<std::string> Batches() {
    std::vector<std::string> batches;
    for (auto& q : Queries()) {
      if (q.find("UNION ALL") != std::string::npos || q.find(" 0,COUNT(*)") != std::string::npos) {
        batches.push_back(q);
      }
    }
    return batches;
  }
  // How many selects a statement joins.
  static size_t Selects(const std::string& statement) {
    size_t n = 0;
    for (size_t at = statement.find(",COUNT(*) FROM"); at != std::string::npos;
         at = statement.find(",COUNT(*) FROM", at + 1)) {
      ++n;
    }
    return n;
  }

  // The base tables of our schema in the order the server lists them.
  std::vector<std::string> Listed() {
    return Lines(Admin("SELECT table_name FROM information_schema.tables WHERE table_schema = '" +
                       db_ + "' AND table_type = 'BASE TABLE'"));
  }

  // Our sessions whose statement contains `text`.
  int64_t Running(const std::string& text) {
    return std::stoll(Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" +
                            user_ + "' AND info LIKE " + Literal("%" + text + "%")));
  }
};

TEST_F(CountBatchTest, BatchedCountsAreExactAtEverySizeAndLimit) {
  struct Case {
    int tables;
    int batch;
    int max_connections;  // 0: none
  };
  // Batches that divide the tables and batches that do not, with one
  // connection, a few, and no limit.
  const Case cases[] = {{1, 5, 1}, {7, 3, 1}, {12, 12, 4}, {25, 10, 0}, {30, 4, 2}, {9, 1000, 2}};
  int serial = 0;
  for (const Case& c : cases) {
    const std::string prefix = fmt::format("c{}_", serial++);
    SCOPED_TRACE(fmt::format("{} tables, batch {}, max connections {}", c.tables, c.batch,
                             c.max_connections));
    Admin("USE " + db_ + "; SET @t = (SELECT GROUP_CONCAT(CONCAT('`', table_name, '`')) FROM " +
          "information_schema.tables WHERE table_schema = DATABASE()); SET @s = IF(@t IS NULL, " +
          "'DO 0', CONCAT('DROP TABLE ', @t)); PREPARE d FROM @s; EXECUTE d");
    const Rows want = MakeTables(prefix, c.tables);
    const size_t before = Batches().size();
    const size_t queries_before = Queries().size();
    WriteSettings(DbKeys(
        fmt::format("db_count_batch: {}\ndb_max_connections: {}\n", c.batch, c.max_connections)));

    const Scrape s = RunScrape();
    EXPECT_EQ(s.up, 1.0);
    EXPECT_EQ(s.rows, want);
    EXPECT_EQ(s.err, "");

    std::vector<std::string> batches = Batches();
    batches.erase(batches.begin(), batches.begin() + static_cast<ptrdiff_t>(before));
    size_t selects = 0;
    for (const auto& b : batches) {
      EXPECT_LE(Selects(b), static_cast<size_t>(c.batch)) << b;
      selects += Selects(b);
    }
    EXPECT_EQ(selects, static_cast<size_t>(c.tables)) << "each table in one statement, once";
    // As few statements as the batch allows; where workers take tables at
    // once, a worker may find fewer left than it planned for.
    const size_t fewest = (c.tables + c.batch - 1) / c.batch;
    if (c.max_connections == 1 || fewest == 1) {
      EXPECT_EQ(batches.size(), fewest);
    } else {
      EXPECT_GE(batches.size(), fewest);
      EXPECT_LE(
          batches.size(),
          fewest + std::min<size_t>(fewest, c.max_connections ? c.max_connections : fewest) - 1);
    }
    std::vector<std::string> queries = Queries();
    queries.erase(queries.begin(), queries.begin() + static_cast<ptrdiff_t>(queries_before));
    for (const auto& q : queries) {
      EXPECT_THAT(q, Not(StartsWith("SELECT COUNT(*) FROM `" + prefix)));
      // Its statements stay far below any packet limit: no login asks for it.
      EXPECT_NE(q, "SELECT @@max_allowed_packet");
    }
  }
  ExpectAllClosed(user_);
}

TEST_F(CountBatchTest, WithoutTheKeyEveryTableHasAStatementOfItsOwn) {
  for (const char* extra : {"", "db_count_batch: 0\n", "db_max_connections: 2\n"}) {
    SCOPED_TRACE(extra);
    Admin("DROP DATABASE " + db_ + "; CREATE DATABASE " + db_);
    const Rows want = MakeTables("t", 5);
    const size_t before = Queries().size();
    WriteSettings(DbKeys(extra));
    const Scrape s = RunScrape();
    EXPECT_EQ(s.rows, want);
    // The plain queries of today, and nothing else: the packet limit at each
    // login and one count per table, each sent once.
    std::vector<std::string> queries = Queries();
    queries.erase(queries.begin(), queries.begin() + static_cast<ptrdiff_t>(before));
    std::map<std::string, int> sent;
    for (const auto& q : queries) ++sent[q];
    const int logins = sent["SELECT @@max_allowed_packet"];
    EXPECT_GE(logins, 1);
    sent.erase("SELECT @@max_allowed_packet");
    std::map<std::string, int> want_sent;
    for (const auto& [table, rows] : want) want_sent["SELECT COUNT(*) FROM `" + table + "`"] = 1;
    EXPECT_EQ(sent, want_sent);
  }
}

TEST_F(CountBatchTest, AFailedStatementCostsOnlyTheTablesThatFail) {
  // The account sees every table in the catalogue but may not read one.
  Rows want = MakeTables("t", 6);
  Admin("USE " + db_ + "; CREATE TABLE `no rights` (id INT); REVOKE ALL ON " + db_ + ".* FROM '" +
        user_ + "'@'%'; GRANT INSERT ON " + db_ + ".`no rights` TO '" + user_ + "'@'%'");
  for (const auto& [table, rows] : want) {
    Admin("GRANT SELECT ON " + db_ + "." + Ident(table) + " TO '" + user_ + "'@'%'");
  }
  WriteSettings(DbKeys("db_count_batch: 100\n"));

  Scrape s = RunScrape();
  EXPECT_EQ(s.up, 1.0);
  EXPECT_EQ(s.rows, want);
  EXPECT_THAT(Lines(s.err),
              ElementsAre(HasSubstr("Error getting row count for table no rights: failed to query "
                                    "row count for table no rights: Error 1142: SELECT command "
                                    "denied to user")));
  // One statement for all, then one count per table of it.
  EXPECT_EQ(Batches().size(), 1u);
  EXPECT_EQ(Logged(user_, "Query", "SELECT COUNT(*) FROM `no rights`"), 1);
  EXPECT_EQ(Logged(user_, "Query", "SELECT COUNT(*) FROM `t0`"), 1);
  ExpectAllClosed(user_);
}

TEST_F(CountBatchTest, ATableDroppedAfterTheListingIsLoggedAndTheOthersCounted) {
  Rows want = MakeTables("t", 6);
  const std::vector<std::string> listed = Listed();
  ASSERT_EQ(listed.size(), 6u);
  // One connection, two tables a statement: the first statement waits on a
  // lock of the first listed table while the fourth is dropped.
  WriteSettings(DbKeys("db_count_batch: 2\ndb_max_connections: 1\n"));
  CaptureFd err = Capture(STDERR_FILENO);
  TableLock lock(db_ + "." + listed[0], "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto scrape = StartScrape();
  ASSERT_TRUE(support::WaitFor([&] { return Running("UNION ALL") == 1; }, std::chrono::seconds(10),
                               std::chrono::milliseconds(20)));
  Admin("DROP TABLE " + db_ + "." + Ident(listed[3]));
  want.erase(listed[3]);
  lock.Release();

  const Scrape s = ToScrape(scrape.get());
  EXPECT_EQ(s.up, 1.0);
  EXPECT_EQ(s.rows, want);
  EXPECT_THAT(Lines(err.Take()),
              ElementsAre(HasSubstr(fmt::format(
                  "Error getting row count for table {0}: failed to query row count for table "
                  "{0}: Error 1146: Table '{1}.{0}' doesn't exist",
                  listed[3], db_))));
  ExpectAllClosed(user_);
}

TEST_F(CountBatchTest, UnderATimeLimitALockedTableFailsAloneAfterOneStatement) {
  Rows want = MakeTables("t", 4);
  Admin("USE " + db_ + "; CREATE TABLE locked (id INT); INSERT INTO locked VALUES (1), (2)");
  WriteSettings(DbKeys("db_count_batch: 100\ndb_count_timeout: 1s\n"));

  TableLock lock(db_ + ".locked", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  const auto start = Clock::now();
  const Scrape s = RunScrape();
  // The statement, then each table on its own, the locked one under the
  // same limit.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(s.up, 1.0);
  EXPECT_EQ(s.rows, want);
  EXPECT_THAT(Lines(s.err),
              ElementsAre(AllOf(HasSubstr("Error getting row count for table locked: failed to "
                                          "query row count for table locked: Error "),
                                AnyOf(HasSubstr("max_statement_time exceeded"),
                                      HasSubstr("Lock wait timeout exceeded")))));
  const std::vector<std::string> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0], StartsWith("SET STATEMENT max_statement_time=1.000000, "
                                     "lock_wait_timeout=1 FOR SELECT 0,COUNT(*) FROM `"));
  EXPECT_EQ(Logged(user_, "Query",
                   "SET STATEMENT max_statement_time=1.000000, lock_wait_timeout=1 FOR SELECT "
                   "COUNT(*) FROM `locked`"),
            1);
  EXPECT_TRUE(support::WaitFor([&] { return Running("COUNT(*)") == 0; }, std::chrono::seconds(5),
                               std::chrono::milliseconds(50)));
  ExpectAllClosed(user_);
}

TEST_F(CountBatchTest, ReusedAndSharedCountsMixWithBatches) {
  Rows want = MakeTables("t", 5);
  WriteSettings(DbKeys("db_count_batch: 3\ndb_count_reuse: 1h\ndb_max_connections: 2\n"));
  Scrape s = RunScrape();
  EXPECT_EQ(s.rows, want);
  const size_t counted = Batches().size();

  // Served from memory: only the new tables go into a statement.
  Admin("USE " + db_ + "; INSERT INTO t1 VALUES (100)");
  Rows more = MakeTables("new", 2);
  want.insert(more.begin(), more.end());
  Advance(std::chrono::minutes(1));
  s = RunScrape();
  EXPECT_EQ(s.rows, want) << "t1 as remembered, the new ones counted";
  std::vector<std::string> batches = Batches();
  ASSERT_EQ(batches.size(), counted + 1);
  EXPECT_EQ(Selects(batches.back()), 2u);
  EXPECT_THAT(batches.back(), AllOf(HasSubstr("`new0`"), HasSubstr("`new1`")));

  // A statement under way is joined table by table by an overlapping scrape.
  WriteSettings(DbKeys("db_count_batch: 100\n"));
  Admin("USE " + db_ + "; CREATE TABLE locked (id INT); INSERT INTO locked VALUES (1)");
  want["locked"] = 1;
  want["t1"] = 2;
  CaptureFd err = Capture(STDERR_FILENO);
  TableLock lock(db_ + ".locked", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto first = StartScrape();
  ASSERT_TRUE(support::WaitFor([&] { return Running("UNION ALL") == 1; }, std::chrono::seconds(10),
                               std::chrono::milliseconds(20)));
  auto second = StartScrape();
  const std::string key = metrics::CountKey(Database(), "locked");
  ASSERT_TRUE(support::WaitFor([&] { return CountsUnderWay().Waiting(key) == 1; },
                               std::chrono::seconds(10), std::chrono::milliseconds(20)));
  EXPECT_EQ(Running("COUNT(*)"), 1) << "the second scrape sent nothing of its own";
  lock.Release();
  EXPECT_EQ(ToScrape(first.get()).rows, want);
  EXPECT_EQ(ToScrape(second.get()).rows, want);
  EXPECT_EQ(err.Take(), "");
  EXPECT_EQ(Batches().size(), counted + 2);
  EXPECT_EQ(CountsUnderWay().InFlight(), 0u);
  ExpectAllClosed(user_);
}

TEST_F(CountBatchTest, TheStopCutsAStatementShortEachTableOnce) {
  const Rows tables = MakeTables("t", 6);
  WriteSettings(DbKeys("db_count_batch: 3\ndb_max_connections: 1\n"));
  const std::string first = Listed().front();

  CaptureFd err = Capture(STDERR_FILENO);
  TableLock lock(db_ + "." + first, "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto scrape = StartScrape();
  ASSERT_TRUE(support::WaitFor([&] { return Running("UNION ALL") == 1; }, std::chrono::seconds(10),
                               std::chrono::milliseconds(20)));

  EXPECT_EQ(StopCollector(std::chrono::seconds(5)), 1u);
  ASSERT_EQ(scrape.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  const Scrape s = ToScrape(scrape.get());
  lock.Release();
  EXPECT_EQ(s.up, 1.0);
  EXPECT_THAT(s.rows, IsEmpty());
  const std::vector<std::string> lines = Lines(err.Take());
  EXPECT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  for (const auto& [table, rows] : tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.ends_with(fmt::format(
                                  "Error getting row count for table {0}: failed to query row "
                                  "count for table {0}: the exporter is stopping",
                                  table));
                            }),
              1);
  }
  // Nothing went out after the stop: one statement, no single counts.
  EXPECT_EQ(Batches().size(), 1u);
  EXPECT_THAT(Queries(), Each(Not(StartsWith("SELECT COUNT(*)"))));
  EXPECT_EQ(OpenConnections(user_), 0);
}

class CountBatchSchemasTest : public SchemasFixture {
 protected:
  // One scrape, its series by schema and table, and what it logged.
  std::pair<SchemaRows, std::string> RunSchemaScrape() {
    CaptureFd err = Capture(STDERR_FILENO);
    const auto gathered = StartScrape().get();
    EXPECT_EQ(ToScrape(gathered).up, 1.0);
    return {BySchema(gathered).first, err.Take()};
  }

  // The statements `user_` sent that count several tables at once.
  std::vector<std::string> Batches() {
    return Lines(Admin(
        "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE command_type = "
        "'Query' AND CONVERT(argument USING utf8mb4) LIKE '%SELECT 0,COUNT(*)%' AND user_host "
        "LIKE " +
        Literal(user_ + "[%") + " ORDER BY event_time"));
  }

  std::string Names() const { return "db_names: " + YamlList({db_, SchemaB(), odd_}) + "\n"; }
};

TEST_F(CountBatchSchemasTest, TablesOfOneNameInSeveralSchemasAreCountedApart) {
  // Six tables, two names: one connection, statements of up to four, so the
  // same name meets itself in a statement.
  WriteSettings(ServerKeys(Names() + "db_count_batch: 4\ndb_max_connections: 1\n"));
  const auto [rows, err] = RunSchemaScrape();
  EXPECT_EQ(rows, AllReadable());
  EXPECT_EQ(err, "");
  const std::vector<std::string> batches = Batches();
  ASSERT_EQ(batches.size(), 2u) << ::testing::PrintToString(batches);
  const std::string joined = batches[0] + " " + batches[1];
  for (const auto& [named, count] : AllReadable()) {
    const std::string select = " FROM " + Ident(named.first) + "." + Ident(named.second);
    EXPECT_THAT(joined, HasSubstr(select)) << "each table named with its schema";
  }
  // No table was counted on its own.
  EXPECT_EQ(Logged(user_, "Query", "SELECT COUNT(*) FROM " + Ident(db_) + ".`orders`"), 0);
  ExpectAllClosed(user_);
}

TEST_F(CountBatchSchemasTest, AFailedStatementFallsBackTableByTableWithItsSchema) {
  // The statement waits on a lock of one schema's orders past the limit; the
  // single counts after it fail only that one, not the orders of the others.
  WriteSettings(ServerKeys(Names() + "db_count_batch: 100\ndb_count_timeout: 1s\n"));
  TableLock lock(db_ + ".orders", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto [rows, err] = RunSchemaScrape();
  lock.Release();
  SchemaRows want = AllReadable();
  want.erase({db_, "orders"});
  EXPECT_EQ(rows, want);
  EXPECT_THAT(Lines(err), ElementsAre(HasSubstr(fmt::format(
                              "Error getting row count for table {0}.orders: failed to query row "
                              "count for table {0}.orders: Error ",
                              db_))));
  EXPECT_EQ(Batches().size(), 1u);
  EXPECT_EQ(Logged(user_, "Query",
                   "SET STATEMENT max_statement_time=1.000000, lock_wait_timeout=1 FOR SELECT "
                   "COUNT(*) FROM " +
                       Ident(SchemaB()) + ".`orders`"),
            1);
  ExpectAllClosed(user_);
}

}  // namespace
}  // namespace metrics_test
