// The table listing against the private MariaDB server in each of its forms:
// the prepared statement, and the plain text query of batched scrapes with
// the schema written into it as a literal.

#include "metrics/table_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector_fixture.h"
#include "support/result_matchers.h"

namespace metrics_test {
namespace {

namespace asio = boost::asio;
using metrics::ListingOptions;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

class TableListingTest : public CollectorTest {
 protected:
  // A pool of the server's test account, which may read every schema (a
  // grant would take a backslash in a schema name as an escape), logged in
  // without a default database.
  std::shared_ptr<platform::mysql::Pool> NewPool() {
    platform::mysql::Settings settings;
    settings.host = Env("TABLEROW_TEST_MYSQL_HOST");
    settings.port = std::stoll(Env("TABLEROW_TEST_MYSQL_PORT"));
    settings.user = Env("TABLEROW_TEST_MYSQL_USER");
    settings.password = Env("TABLEROW_TEST_MYSQL_PASSWORD");
    return std::make_shared<platform::mysql::Pool>(io_.get_executor(), settings);
  }

  template <class T>
  T Run(std::function<asio::awaitable<T>()> body) {
    return asio::co_spawn(io_, std::move(body), asio::use_future).get();
  }

  // The listing of `schema` in the form `options` give, on `pool`.
  platform::Result<std::vector<std::string>> List(platform::mysql::Pool& pool,
                                                  const std::string& schema,
                                                  ListingOptions options) {
    return Run<platform::Result<std::vector<std::string>>>(
        [&]() { return metrics::getNonSystemTables(pool, schema, options); });
  }

  // The statement text as the general log keeps it: without the white space
  // around it.
  static std::string Logged(std::string_view text) {
    const size_t first = text.find_first_not_of("\n\t ");
    const size_t last = text.find_last_not_of("\n\t ");
    return std::string(text.substr(first, last + 1 - first));
  }
};

// Schema names that a careless literal would break, or let rewrite the
// statement: each form of the listing, with and without a time limit, lists
// exactly the base tables of the schema named, and so does the listing of
// several schemas at once.
TEST_F(TableListingTest, EveryFormListsExactlyTheSchemaNamedWhateverItsName) {
  const std::vector<std::string> schemas = {
      db_ + "_it's",
      db_ + "_back\\slash",
      db_ + "_\\' OR 1=1 --x",
      db_ + "_\xc3\xbcn\xc3\xaf",
  };
  std::string setup;
  for (const std::string& schema : schemas) {
    setup += "CREATE DATABASE " + Ident(schema) + "; CREATE TABLE " + Ident(schema) +
             ".t1 (i INT); CREATE TABLE " + Ident(schema) + ".`t 2` (i INT); CREATE VIEW " +
             Ident(schema) + ".v AS SELECT 1;";
  }
  // A schema the injected condition would let through.
  setup += "CREATE TABLE " + db_ + ".other (i INT);";
  Admin(setup);

  auto pool = NewPool();
  const ListingOptions forms[] = {
      {},
      {.plain_text = true},
      {.limit = std::chrono::seconds(1)},
      {.limit = std::chrono::seconds(1), .plain_text = true},
  };
  std::vector<std::string> qualified;
  for (const std::string& schema : schemas) {
    qualified.push_back(schema + "." + "t1");
    qualified.push_back(schema + "." + "t 2");
  }
  auto selection = metrics::SchemaSelection::Make(schemas, "");
  ASSERT_THAT(selection, platform::testing::IsOk());
  for (const ListingOptions& form : forms) {
    SCOPED_TRACE(::testing::Message() << "plain text " << form.plain_text << ", limit "
                                      << platform::FormatDuration(form.limit));
    for (const std::string& schema : schemas) {
      SCOPED_TRACE(schema);
      auto listed = List(*pool, schema, form);
      ASSERT_THAT(listed, platform::testing::IsOk());
      EXPECT_THAT(*listed, UnorderedElementsAre("t1", "t 2"));
    }
    auto together = Run<platform::Result<metrics::SchemaTables>>(
        [&]() { return metrics::getSchemaTables(*pool, *selection, form); });
    ASSERT_THAT(together, platform::testing::IsOk());
    std::vector<std::string> got;
    for (size_t i = 0; i < together->tables.size(); ++i) {
      got.push_back(together->schemas[together->schema_of[i]] + "." + together->tables[i]);
    }
    EXPECT_THAT(got, UnorderedElementsAreArray(qualified));
  }
  Run<void>([&]() -> asio::awaitable<void> { co_await pool->Close(); });

  // The plain form quotes a quote by doubling it, and writes a name with a
  // backslash in hex, which no sql_mode reads otherwise.
  const std::string account = Env("TABLEROW_TEST_MYSQL_USER");
  EXPECT_EQ(CollectorTest::Logged(account, "Query",
                                  Logged("\n\t\tSELECT table_name\n\t\tFROM "
                                         "information_schema.tables\n\t\tWHERE table_schema = '" +
                                         db_ + "_it''s'\n\t\t  AND table_type = 'BASE TABLE'\n\t")),
            1);
  std::string hex;
  for (const char c : schemas[1]) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  EXPECT_EQ(CollectorTest::Logged(
                account, "Query",
                Logged("\n\t\tSELECT table_name\n\t\tFROM information_schema.tables\n\t\tWHERE "
                       "table_schema = _utf8mb4 X'" +
                       hex + "'\n\t\t  AND table_type = 'BASE TABLE'\n\t")),
            1);
  std::string drop;
  for (const std::string& schema : schemas) drop += "DROP DATABASE " + Ident(schema) + ";";
  Admin(drop);
}

// Only a batched scrape lists in one plain query; without db_count_batch the
// listing is the prepared statement, as it always was.
TEST_F(TableListingTest, OnlyABatchedScrapeListsInAPlainQuery) {
  Admin("USE " + db_ + "; CREATE TABLE a (i INT); INSERT INTO a VALUES (1);" +
        "CREATE TABLE b (i INT); INSERT INTO b VALUES (1), (2)");
  // Listings of the test's account sent as `command`, in any form.
  const auto listings = [&](const std::string& command) {
    return std::stoll(
        Admin("SELECT COUNT(*) FROM mysql.general_log WHERE command_type = '" + command +
              "' AND user_host LIKE " + Literal(user_ + "[%") +
              " AND CONVERT(argument USING utf8mb4) LIKE '%FROM information_schema.tables%'"));
  };
  struct Case {
    std::string keys;
    bool plain;
  };
  const Case cases[] = {
      {"", false},
      {"db_count_timeout: 5s\n", false},
      {"db_count_batch: 10\n", true},
      {"db_count_batch: 10\ndb_count_timeout: 5s\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    WriteSettings(DbKeys(c.keys));
    const int64_t prepared = listings("Prepare"), plain = listings("Query");
    const Scrape s = RunScrape();
    EXPECT_EQ(s.up, 1.0) << s.err;
    EXPECT_EQ(s.rows, (std::map<std::string, double>{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(listings("Prepare") - prepared, c.plain ? 0 : 1);
    EXPECT_EQ(listings("Query") - plain, c.plain ? 1 : 0);
  }
  // Unlimited, the texts themselves: the statement of old, and the same with
  // the schema written in.
  EXPECT_EQ(CollectorTest::Logged(user_, "Prepare", Logged(metrics::kListTablesQuery)), 1);
  EXPECT_EQ(CollectorTest::Logged(
                user_, "Query",
                Logged("\n\t\tSELECT table_name\n\t\tFROM information_schema.tables\n\t\tWHERE "
                       "table_schema = '" +
                       db_ + "'\n\t\t  AND table_type = 'BASE TABLE'\n\t")),
            1);
}

}  // namespace
}  // namespace metrics_test
