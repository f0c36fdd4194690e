#pragma once

// Several schemas on the private MariaDB server for one account: three it
// may read, holding tables of the same names with different counts and a
// view each; one with only a view; one it may not read.

#include <map>
#include <string>
#include <utility>

#include "collector_fixture.h"

namespace metrics_test {

// Row counts (or ages) by schema and table.
using SchemaRows = std::map<std::pair<std::string, std::string>, double>;

// tablerow_tablerow and tablerow_count_age_seconds of one gathering, by
// their schema and table labels ("<none>" where a label is missing).
inline std::pair<SchemaRows, SchemaRows> BySchema(const platform::exposition::GatherResult& g) {
  namespace ex = platform::exposition;
  SchemaRows rows, ages;
  for (const auto& family : g.families) {
    for (const auto& series : family.series) {
      std::string schema = "<none>", table = "<none>";
      for (const auto& label : series.labels) {
        if (label.name == "schema") schema = label.value;
        if (label.name == "table") table = label.value;
      }
      if (const auto* c = std::get_if<ex::CounterValue>(&series.value);
          c && family.name == "tablerow_tablerow") {
        rows[{schema, table}] = c->value;
      }
      if (const auto* a = std::get_if<ex::GaugeValue>(&series.value);
          a && family.name == "tablerow_count_age_seconds") {
        ages[{schema, table}] = a->value;
      }
    }
  }
  return {rows, ages};
}

class SchemasFixture : public CollectorTest {
 protected:
  using CollectorTest::CollectorTest;

  void SetUp() override {
    CollectorTest::SetUp();
    if (HasFatalFailure()) return;
    // A name with a colon, digits, a backtick, a space and more than one
    // byte per character: the listing and the counts must keep it whole.
    odd_ = db_ + "_9:c` dé";
    std::string sql;
    for (const std::string& schema : {SchemaB(), odd_, EmptySchema(), SecretSchema()}) {
      sql += "DROP DATABASE IF EXISTS " + Ident(schema) + "; CREATE DATABASE " + Ident(schema) +
             " CHARACTER SET utf8mb4;";
    }
    const std::pair<std::string, int> filled[] = {
        {db_, 3}, {SchemaB(), 5}, {odd_, 7}, {SecretSchema(), 11}};
    for (const auto& [schema, orders] : filled) {
      const std::string s = Ident(schema) + ".";
      sql += "CREATE TABLE " + s + "orders (id INT); CREATE TABLE " + s +
             "`order lines` (id INT); CREATE VIEW " + s + "v AS SELECT 1 AS one;";
      for (int i = 0; i < orders; ++i) sql += "INSERT INTO " + s + "orders VALUES (1);";
      // As many order lines as orders less three: 0, 2, 4, 8.
      for (int i = 3; i < orders; ++i) sql += "INSERT INTO " + s + "`order lines` VALUES (1);";
    }
    sql += "CREATE VIEW " + Ident(EmptySchema()) + ".v AS SELECT 1 AS one;";
    for (const std::string& schema : {SchemaB(), odd_, EmptySchema()}) {
      sql += "GRANT ALL ON " + Ident(schema) + ".* TO '" + user_ + "'@'%';";
    }
    Admin(sql);
  }

  void TearDown() override {
    std::string sql;
    for (const std::string& schema : {SchemaB(), odd_, EmptySchema(), SecretSchema()}) {
      sql += "DROP DATABASE IF EXISTS " + Ident(schema) + ";";
    }
    if (!db_.empty()) Admin(sql);
    CollectorTest::TearDown();
  }

  std::string SchemaB() const { return db_ + "_b"; }
  std::string EmptySchema() const { return db_ + "_empty"; }
  std::string SecretSchema() const { return db_ + "_secret"; }

  // The database keys without db_name, then `extra`.
  std::string ServerKeys(const std::string& extra) const {
    return "db_host: " + platform::mysql::testing::Env("TABLEROW_TEST_MYSQL_HOST") +
           "\ndb_port: " + platform::mysql::testing::Env("TABLEROW_TEST_MYSQL_PORT") +
           "\ndb_username: " + user_ + "\ndb_password: " + password_ + "\n" + extra;
  }

  // `names` as a YAML flow sequence of single-quoted texts.
  static std::string YamlList(std::initializer_list<std::string> names) {
    std::string list = "[";
    for (const std::string& name : names) {
      if (list.size() > 1) list += ", ";
      list += "'" + name + "'";
    }
    return list + "]";
  }

  // Every readable schema's tables with the counts SetUp gave them.
  SchemaRows AllReadable() const {
    return {{{db_, "order lines"}, 0},  {{db_, "orders"}, 3},       {{SchemaB(), "order lines"}, 2},
            {{SchemaB(), "orders"}, 5}, {{odd_, "order lines"}, 4}, {{odd_, "orders"}, 7}};
  }

  std::string odd_;
};

}  // namespace metrics_test
