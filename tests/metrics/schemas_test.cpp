// Several schemas in one scrape (db_names, db_names_include) against the
// private MariaDB server: every series labelled with its schema, one listing
// for all, each count naming its schema, and the counting controls per
// schema and table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "schemas_fixture.h"
#include "support/wait_for.h"

namespace metrics_test {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SchemasTest : public SchemasFixture {
 protected:
  struct Result {
    Scrape scrape;  // up, families and lines; its rows are by table alone
    SchemaRows rows, ages;
  };

  Result RunSchemaScrape() {
    CaptureFd out = Capture(STDOUT_FILENO);
    CaptureFd err = Capture(STDERR_FILENO);
    const auto gathered = StartScrape().get();
    Result r;
    r.scrape = ToScrape(gathered);
    std::tie(r.rows, r.ages) = BySchema(gathered);
    r.scrape.out = out.Take();
    r.scrape.err = err.Take();
    return r;
  }

  // How often `user_` sent the count of `schema`.`table` in any form.
  int64_t CountsSent(const std::string& schema, const std::string& table) {
    return std::stoll(
        Admin("SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Query' AND "
              "CONVERT(argument USING utf8mb4) LIKE " +
              Literal("%SELECT COUNT(*) FROM " + Ident(schema) + "." + Ident(table)) +
              " AND user_host LIKE " + Literal(user_ + "[%")));
  }

  static constexpr const char* kListing =
      "SELECT CONCAT(CHAR_LENGTH(table_schema), ':', table_schema, table_name)\n\t\tFROM "
      "information_schema.tables\n\t\tWHERE JSON_CONTAINS(?, JSON_QUOTE(table_schema))\n\t\t  "
      "AND table_type = 'BASE TABLE'";
};

TEST_F(SchemasTest, NamedSchemasAreCountedEachWithItsOwnTablesInOneListing) {
  // The server's own, a schema without tables, one the account may not read
  // and one that does not exist yield no series and no error.
  WriteSettings(ServerKeys(
      "db_names: " +
      YamlList({db_, SchemaB(), odd_, EmptySchema(), SecretSchema(), db_ + "_missing", "mysql"}) +
      "\n"));
  const Result r = RunSchemaScrape();

  EXPECT_EQ(r.scrape.up, 1.0);
  EXPECT_EQ(r.rows, AllReadable());
  EXPECT_THAT(r.scrape.families, ElementsAre("tablerow_mysql_up", "tablerow_tablerow"));
  EXPECT_FALSE(r.scrape.gather_error);
  EXPECT_EQ(r.scrape.out, "");
  EXPECT_EQ(r.scrape.err, "");
  ExpectAllClosed(user_);
  // One listing for all schemas; each count names its schema, both parts
  // quoted; the logins name no default database.
  EXPECT_EQ(Logged(user_, "Prepare", kListing), 1);
  EXPECT_EQ(Logged(user_, "Prepare"), 1);
  EXPECT_EQ(Logged(user_, "Query", "SELECT COUNT(*) FROM " + Ident(odd_) + ".`order lines`"), 1);
  EXPECT_EQ(CountsSent(db_, "orders"), 1);
  EXPECT_EQ(CountsSent(SchemaB(), "orders"), 1);
  EXPECT_EQ(std::stoll(Admin("SELECT COUNT(*) FROM mysql.general_log WHERE command_type = "
                             "'Connect' AND CONVERT(argument USING utf8mb4) LIKE " +
                             Literal(user_ + "@% on  using TCP/IP"))),
            Logged(user_, "Connect"));
}

TEST_F(SchemasTest, APatternMatchesWholeNamesAndNeverTheServersOwnSchemas) {
  // The account may read the server's own schema here, so only the rule
  // keeps it out.
  Admin("GRANT SELECT ON mysql.* TO '" + user_ + "'@'%'");
  struct Case {
    std::string pattern;
    SchemaRows want;
  };
  SchemaRows ours_and_b;
  for (const auto& [key, rows] : AllReadable()) {
    if (key.first != odd_) ours_and_b[key] = rows;
  }
  const Case cases[] = {
      {".*", AllReadable()},
      {db_ + "(_b|_empty|_secret)?", ours_and_b},
      // Matched against the whole name: a part of one is not enough.
      {"_b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    WriteSettings(ServerKeys("db_names_include: '" + c.pattern + "'\n"));
    const Result r = RunSchemaScrape();
    EXPECT_EQ(r.scrape.up, 1.0);
    EXPECT_EQ(r.rows, c.want);
    EXPECT_EQ(r.scrape.err, "");
  }
  ExpectAllClosed(user_);
}

TEST_F(SchemasTest, FiltersReuseAndLimitsApplyPerSchemaAndTable) {
  WriteSettings(ServerKeys("db_names: " + YamlList({db_, SchemaB(), odd_}) +
                           "\ndb_tables_include: orders\ndb_count_reuse: 10m\n"
                           "db_max_connections: 2\ndb_count_timeout: 30s\n"));
  const SchemaRows want = {{{db_, "orders"}, 3}, {{SchemaB(), "orders"}, 5}, {{odd_, "orders"}, 7}};
  SchemaRows ages;
  for (const auto& [key, rows] : want) ages[key] = 0;

  Result r = RunSchemaScrape();
  EXPECT_EQ(r.scrape.up, 1.0);
  EXPECT_EQ(r.rows, want);
  EXPECT_EQ(r.ages, ages);
  EXPECT_EQ(r.scrape.err, "");
  EXPECT_EQ(Logged(user_, "Query",
                   "SET STATEMENT max_statement_time=30.000000, lock_wait_timeout=30 FOR SELECT "
                   "COUNT(*) FROM `" +
                       SchemaB() + "`.`orders`"),
            1);

  // A minute later every count is served from memory, each its own.
  Admin("INSERT INTO " + SchemaB() + ".orders VALUES (1)");
  Advance(std::chrono::minutes(1));
  r = RunSchemaScrape();
  EXPECT_EQ(r.rows, want);
  ASSERT_EQ(r.ages.size(), want.size());
  for (const auto& [key, age] : r.ages) {
    EXPECT_TRUE(want.contains(key)) << key.first << "." << key.second;
    // The clock moved on by a minute, and real time by a little.
    EXPECT_GE(age, 60) << key.first << "." << key.second;
    EXPECT_LT(age, 70) << key.first << "." << key.second;
  }
  EXPECT_EQ(CountsSent(SchemaB(), "orders"), 1);

  // Past the reuse age, counted afresh: only the table that changed moved.
  Advance(std::chrono::minutes(10));
  r = RunSchemaScrape();
  SchemaRows moved = want;
  moved[{SchemaB(), "orders"}] = 6;
  EXPECT_EQ(r.rows, moved);
  EXPECT_EQ(CountsSent(SchemaB(), "orders"), 2);
  ExpectAllClosed(user_);
}

TEST_F(SchemasTest, OverlappingScrapesShareACountOnlyOfTheSameSchemaAndTable) {
  WriteSettings(ServerKeys("db_names: " + YamlList({db_, SchemaB()}) + "\n"));
  const std::string count_locked = "SELECT COUNT(*) FROM `" + db_ + "`.`orders`";
  const auto waiting_counts = [&] { return SessionsRunning(count_locked); };

  CaptureFd err = Capture(STDERR_FILENO);
  TableLock lock(db_ + ".orders", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto first = StartScrape();
  (void)support::WaitFor([&] { return waiting_counts() != 0; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(50));
  ASSERT_EQ(waiting_counts(), 1);
  // The second scrape joins the count of our orders, and counts the other
  // schema's table of the same name itself.
  auto second = StartScrape();
  metrics::Database ours = Database();
  const std::string key = metrics::CountKey(ours, "orders");
  (void)support::WaitFor([&] { return CountsUnderWay().Waiting(key) != 0; },
                         std::chrono::seconds(20), std::chrono::milliseconds(50));
  ASSERT_EQ(CountsUnderWay().Waiting(key), 1u);
  (void)support::WaitFor([&] { return CountsSent(SchemaB(), "orders") == 2; },
                         std::chrono::seconds(10), std::chrono::milliseconds(50));
  EXPECT_EQ(CountsSent(SchemaB(), "orders"), 2);
  EXPECT_EQ(waiting_counts(), 1);
  lock.Release();

  const SchemaRows want = {{{db_, "order lines"}, 0},
                           {{db_, "orders"}, 3},
                           {{SchemaB(), "order lines"}, 2},
                           {{SchemaB(), "orders"}, 5}};
  EXPECT_EQ(BySchema(first.get()).first, want);
  EXPECT_EQ(BySchema(second.get()).first, want);
  EXPECT_EQ(err.Take(), "");
  EXPECT_EQ(CountsSent(db_, "orders"), 1);
  ExpectAllClosed(user_);
}

TEST_F(SchemasTest, AFailedCountNamesTheTableWithItsSchema) {
  WriteSettings(ServerKeys("db_names: " + YamlList({db_, SchemaB()}) + "\ndb_count_timeout: 1s\n"));
  TableLock lock(SchemaB() + ".orders", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  const Result r = RunSchemaScrape();
  EXPECT_EQ(r.scrape.up, 1.0);
  SchemaRows want = AllReadable();
  std::erase_if(want, [&](const auto& entry) {
    return entry.first.first == odd_ || entry.first == std::pair{SchemaB(), std::string("orders")};
  });
  EXPECT_EQ(r.rows, want);
  const std::string name = SchemaB() + ".orders";
  EXPECT_THAT(r.scrape.err,
              AllOf(HasSubstr("Error getting row count for table " + name +
                              ": failed to query row count for table " + name + ": Error "),
                    AnyOf(HasSubstr("max_statement_time exceeded"),
                          HasSubstr("Lock wait timeout exceeded"))));
}

}  // namespace
}  // namespace metrics_test
