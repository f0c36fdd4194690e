/*
 * Checks how a YAML settings file becomes a scrape plan, using real files in a temporary
 * directory. Most tests write a text, load it into a config and plan from that, then compare
 * either the fields of the plan or the error message. Loading refuses text that does not decode,
 * and planning refuses values that decode but cannot be used, so tests of bad settings take both
 * kinds of error from one result. The fixture rewrites one settings file, so a test must finish
 * with one text before it writes the next. No database is contacted: the connection details are
 * only compared.
 */
#include "metrics/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "metrics/scrape_plan.h"
#include "metrics/settings_reader.h"
#include "support/result_matchers.h"

namespace {

using ::testing::StartsWith;
using ::testing::StrEq;

// Gives each test a directory of its own, so files left by one test, such as a password file,
// cannot be seen by another.
class MetricsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` needs the six X at the end of the name and overwrites them in place, hence a
    // writable string and not a constant. After the call `tmpl` holds the name of the directory
    // created.
    std::string tmpl = (std::filesystem::temp_directory_path() / "metrics_config_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces the settings file with `content` and returns its path, which is the same at every
  // call within a test.
  std::string Write(const std::string& content) {
    const std::string path = dir_ / "tablerow.yaml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller can read it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // The file read and the scrape planned from it, as every scrape does.
  static platform::Result<metrics::ScrapePlan> Plan(const std::string& path) {
    auto config = metrics::LoadConfig(path);
    // A loading error is handed on with its message unchanged, so a caller can't tell from the
    // result's type which of the two stages failed, only from the text.
    if (!config) return platform::Fail(config.error());
    return metrics::PlanScrape(*config);
  }

  std::filesystem::path dir_;
};

// Compares whole configs, so a value that lands in the wrong field fails as surely as one that is
// lost. Fields not named in `want` must keep their defaults, which is also all that an empty or
// comment-only file gives.
TEST_F(MetricsConfigTest, ReadsTheDatabaseKeys) {
  struct Case {
    const char* yaml;
    metrics::Config want;
  };
  // Scalars are decoded by the type of their field: the unquoted 12345 becomes the text "12345"
  // for the password, and 10m becomes ten minutes.
  const Case cases[] = {
      {"db_host: 127.0.0.1\ndb_port: 3306\ndb_username: exporter\ndb_password: \"s3cret\"\n"
       "db_name: shop\ndb_max_connections: 8\n",
       {.Host = "127.0.0.1",
        .Port = 3306,
        .Username = "exporter",
        .Password = "s3cret",
        .DBName = "shop",
        .MaxConnections = 8}},
      // Absent keys stay empty; the other records' keys (even ones they would
      // refuse) do not matter here.
      {"port: \"9100\"\nlog: {level: info}\ndb_name: shop\n", {.DBName = "shop"}},
      {"db_password: 12345\n", {.Password = "12345"}},
      {"db_count_timeout: 8s\ndb_count_reuse: 10m\ndb_tables_include: 'orders|users'\n"
       "db_tables_exclude: tmp_.*\n",
       {.CountTimeout = std::chrono::seconds(8),
        .CountReuse = std::chrono::minutes(10),
        .TablesInclude = "orders|users",
        .TablesExclude = "tmp_.*"}},
      {"db_names:\n  - shop\n  - 'stock 2'\n", {.db_names = {"shop", "stock 2"}}},
      {"db_names_include: 'shop_.*'\n", {.db_names_include = "shop_.*"}},
      {"db_connection_keep: 30s\n", {.connection_keep = std::chrono::seconds(30)}},
      {"", {}},
      {"# comment only\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = metrics::LoadConfig(Write(c.yaml));
    ASSERT_THAT(config, platform::testing::IsOk());
    EXPECT_EQ(*config, c.want);
  }
}

TEST_F(MetricsConfigTest, ReportsFilesThatCannotBeReadOrDecoded) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"db_host: db\ndb_port: \"3306\"\n",
       "failed to parse YAML: yaml: line 2: cannot decode quoted \"3306\" into db_port"},
      {"db_port: three\n",
       "failed to parse YAML: yaml: line 1: cannot decode \"three\" into db_port"},
      {"db_host: [\n", "failed to parse YAML: yaml: line 2: "},
      // Keys that decode but cannot be used fail the plan of the scrape.
      {"db_count_timeout: -1s\n", "invalid db_count_timeout -1s: must be 0 or more"},
      {"db_count_reuse: -5m\n", "invalid db_count_reuse -5m0s: must be 0 or more"},
      {"db_max_connections: -1\n", "invalid db_max_connections -1: must be 0 (no limit) or more"},
      {"db_connection_keep: -2s\n",
       "invalid db_connection_keep -2s: must be 0 (log in at every scrape) or more"},
      {"db_tables_include: '(x'\n", "invalid db_tables_include \"(x\": "},
      {"db_names: shop\n",
       "failed to parse YAML: yaml: line 1: cannot decode \"shop\" into db_names"},
      {"db_name: shop\ndb_names: [shop, stock]\n",
       "db_name and db_names are both set: set only one"},
      {"db_name: shop\ndb_names_include: 'shop.*'\n",
       "db_name and db_names_include are both set: set only one"},
      {"db_names: [shop]\ndb_names_include: 'shop.*'\n",
       "db_names and db_names_include are both set: set only one"},
      {"db_names: [shop, '']\n", "invalid db_names: a name is empty"},
      {"db_names_include: '(x'\n", "invalid db_names_include \"(x\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto plan = Plan(Write(c.yaml));
    // This has to be fatal: `error()` below may be called only on a result that holds no value.
    ASSERT_FALSE(plan.has_value());
    EXPECT_THAT(plan.error().message(), StartsWith(c.error));
  }

  // A missing file has no text to decode, so the loader is called directly, and here the message
  // is compared in full, path included.
  const std::string missing = dir_ / "missing.yaml";
  auto config = metrics::LoadConfig(missing);
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().message(),
              StrEq("failed to read config file: open " + missing + ": No such file or directory"));
}

// Several schemas: the connections name no default database, and the
// schemas counted are those named or matching in whole, never the server's own.
TEST_F(MetricsConfigTest, ChoosesSchemasByNameOrPatternButNeverTheServersOwn) {
  struct Case {
    const char* yaml;
    const char* parameter;  // of the listing
    std::vector<std::string> admitted, refused;
  };
  // For listed names the parameter is a JSON array, sorted, without duplicates and without the
  // server's own schemas: stock, shop, mysql, shop, a"b gives a"b, shop, stock, with the quote
  // escaped. For a pattern it holds the server's own four schemas instead, whatever the pattern
  // is. `stock_.*` admits "stock_", since `.*` may match nothing, but not "stock". Listed names
  // are compared by case, so "Shop" is refused.
  const Case cases[] = {
      {"db_names: [stock, shop, mysql, shop, 'a\"b']\n",
       R"(["a\"b","shop","stock"])",
       {"shop", "stock", "a\"b"},
       {"mysql", "shop2", "Shop", "sys", ""}},
      {"db_names: [mysql, sys]\n", "[]", {}, {"mysql", "sys", "shop"}},
      {"db_names_include: 'shop|stock_.*'\n",
       R"(["information_schema","mysql","performance_schema","sys"])",
       {"shop", "stock_", "stock_2"},
       {"shop2", "xshop", "stock"}},
      {"db_names_include: '.*'\n",
       R"(["information_schema","mysql","performance_schema","sys"])",
       {"shop", "a b"},
       {"mysql", "information_schema", "performance_schema", "sys"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto plan = Plan(Write(std::string("db_host: db\n") + c.yaml));
    ASSERT_THAT(plan, platform::testing::IsOk());
    // Refers into `plan`, so it is valid only until the end of this pass of the loop.
    const metrics::SchemaSelection& schemas = plan->counting.schemas;
    EXPECT_TRUE(schemas.Chosen());
    EXPECT_EQ(plan->connection.database, "");
    EXPECT_EQ(schemas.ListingParameter(), c.parameter);
    for (const auto& name : c.admitted) EXPECT_TRUE(schemas.Admits(name)) << name;
    for (const auto& name : c.refused) EXPECT_FALSE(schemas.Admits(name)) << name;
  }

  // The contrast to the cases above: a single `db_name` is not a selection of schemas, and it does
  // become the connection's default database.
  auto one = Plan(Write("db_name: shop\n"));
  ASSERT_THAT(one, platform::testing::IsOk());
  EXPECT_FALSE(one->counting.schemas.Chosen());
  EXPECT_EQ(one->connection.database, "shop");
}

// Each read decodes what the file holds at that moment, also when the same
// text comes back after an edit, and a text that failed fails every time.
TEST_F(MetricsConfigTest, EachReadGivesWhatTheFileHoldsThen) {
  // One write and read of the settings file. Exactly one of `db_name` and `error` is set, and a
  // null `db_name` selects the failure branch.
  struct Step {
    const char* yaml;
    const char* db_name;  // null: the read fails with `error`
    const char* error;
  };
  // Repeated texts come in pairs, so the second read of each meets a text just decoded. The pair
  // with `db_port: x` fails in decoding and the pair with -1s in planning, and both must fail
  // again the second time. Going back to `a` after other texts shows that no earlier result or
  // error lingers.
  const Step steps[] = {
      {"db_name: a\n", "a", nullptr},
      {"db_name: a\n", "a", nullptr},
      {"db_name: b\n", "b", nullptr},
      {"db_port: x\n", nullptr, "failed to parse YAML: "},
      {"db_port: x\n", nullptr, "failed to parse YAML: "},
      {"db_name: a\n", "a", nullptr},
      {"db_name: a\ndb_count_timeout: -1s\n", nullptr, "invalid db_count_timeout"},
      {"db_name: a\ndb_count_timeout: -1s\n", nullptr, "invalid db_count_timeout"},
  };
  // One reader for all steps, as a collector has: it keeps the last text decoded.
  metrics::SettingsReader reader;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.yaml);
    auto config = reader.Load(Write(step.yaml));
    // The same two stages as `Plan`, written out here because the config must come from the shared
    // reader.
    auto plan = config ? metrics::PlanScrape(*config) : platform::Fail(config.error());
    if (step.db_name) {
      ASSERT_THAT(plan, platform::testing::IsOk());
      EXPECT_EQ(plan->database.schema, step.db_name);
      EXPECT_EQ(plan->connection.database, step.db_name);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_THAT(plan.error().message(), StartsWith(step.error));
    }
  }
}

// The password file holds the secret alone: one line feed at its end is an
// editor's, not the password's.
TEST_F(MetricsConfigTest, ReadsThePasswordFromItsFile) {
  struct Case {
    std::string content;
    std::string password;
  };
  // A carriage return goes together with the final line feed, but of two line feeds only the last
  // is dropped: "s3cret\n\n" leaves "s3cret\n". Blanks at either end belong to the password, and
  // an empty file gives an empty password, not an error.
  const Case cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},
      {" spaced out \n", " spaced out "},
      {"", ""},
  };
  const std::string secret = dir_ / "password";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(secret, std::ios::binary | std::ios::trunc) << c.content;
    auto plan = Plan(Write("db_username: u\ndb_password_file: " + secret + "\n"));
    ASSERT_THAT(plan, platform::testing::IsOk());
    EXPECT_EQ(plan->connection.password, c.password);
  }
}

// Messages are compared in full rather than by their beginning, so a password added anywhere in
// one would fail the test.
TEST_F(MetricsConfigTest, APasswordFileThatCannotBeUsedIsASettingsErrorWithoutTheSecret) {
  const std::string secret = dir_ / "password";
  std::ofstream(secret) << "s3cret\n";
  auto both = Plan(Write("db_password: other\ndb_password_file: " + secret + "\n"));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "db_password and db_password_file are both set: set only one");

  struct Case {
    std::string path;
    std::string error;
  };
  // The two paths fail at different steps. The missing file cannot be opened, while a directory
  // can be opened for reading and fails only when it is read, so the messages say "open" and
  // "read".
  const std::string missing = dir_ / "missing";
  const Case cases[] = {
      {missing, "failed to read db_password_file: open " + missing + ": No such file or directory"},
      {dir_.string(),
       "failed to read db_password_file: read " + dir_.string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto plan = Plan(Write("db_password_file: " + c.path + "\n"));
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), c.error);
  }
}

}  // namespace
