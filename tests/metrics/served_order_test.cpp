// The order a scrape's counts come out in: by schema, then by table name,
// byte by byte, each name once.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "metrics/collector_state.h"
#include "metrics/count_worker.h"

namespace metrics_test {
namespace {

using Named = std::pair<std::string, std::string>;  // schema, table

// Serves `listed` (schema index, table) in the order given, a count of each
// one's place in the listing, all but those at `unserved`, and returns what
// Served gives: schema, table, rows.
std::vector<std::tuple<std::string, std::string, int64_t>> Serve(
    std::vector<std::string> schemas, const std::vector<std::pair<uint32_t, std::string>>& listed,
    const std::vector<size_t>& unserved = {}) {
  auto state = std::make_shared<metrics::CollectorState>();
  std::vector<std::string> tables;
  std::vector<uint32_t> schema_of;
  for (const auto& [schema, table] : listed) {
    tables.push_back(table);
    schema_of.push_back(schema);
  }
  metrics::Counting counting(state, "key", tables, {}, 0);
  if (!schemas.empty()) {
    counting.schemas = std::move(schemas);
    counting.schema_keys.assign(counting.schemas.size(), "key");
    counting.schema_of = std::move(schema_of);
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    if (std::find(unserved.begin(), unserved.end(), i) != unserved.end()) continue;
    counting.Serve(i, metrics::TableCount{.rows = static_cast<int64_t>(i)});
  }
  std::vector<std::tuple<std::string, std::string, int64_t>> served;
  for (const auto& c : counting.Served()) served.emplace_back(c.schema, c.table, c.count.rows);
  return served;
}

TEST(ServedOrderTest, TablesComeByNameByteByByteEachOnce) {
  // Names alike in their first eight bytes and beyond, a name that is the
  // start of another, bytes above 0x7f (UTF-8) and a backtick, listed out of
  // order; one listed twice, one not served.
  const std::vector<std::string> names = {
      "abcdefgh10", "abcdefgh2", "abc",       "abcd",     "\xc3\xa9t\xc3\xa9",
      "zz",         "a`b",       "abcdefgh1", "abcdefgh", "ab",
      "abc",        "Zebra",     "0",         "unserved"};
  std::vector<std::pair<uint32_t, std::string>> listed;
  for (const auto& name : names) listed.emplace_back(0, name);
  const auto served = Serve({}, listed, {13});

  std::vector<std::string> want(names.begin(), names.end() - 1);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::vector<std::string> got;
  for (const auto& [schema, table, rows] : served) {
    EXPECT_EQ(schema, "");
    got.push_back(table);
  }
  EXPECT_EQ(got, want);
  // The first listed of a name stands.
  for (const auto& [schema, table, rows] : served) {
    if (table == "abc") {
      EXPECT_EQ(rows, 2);
    }
  }
}

TEST(ServedOrderTest, ManyTablesComeInTheSameOrderAsFew) {
  // Enough tables that the order is found by their first bytes and only
  // then by whole names: prefixes shared in part, in whole and beyond,
  // bytes above 0x7f, repeats, three schemas listed out of name order.
  std::mt19937 random(7);
  const std::vector<std::string> stems = {"t", "orders_2027_", "orders_2026_", "\xc3\xa9", "a`",
                                          "z", "Orders",       "ord"};
  std::vector<std::pair<uint32_t, std::string>> listed;
  for (int i = 0; i < 500; ++i) {
    listed.emplace_back(random() % 3,
                        stems[random() % stems.size()] + std::to_string(random() % 150));
  }
  const std::vector<std::string> schemas = {"m", "b", "x"};
  const auto served = Serve(schemas, listed, {3, 40, 41});

  std::vector<std::tuple<std::string, std::string, int64_t>> want;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i == 3 || i == 40 || i == 41) continue;
    want.emplace_back(schemas[listed[i].first], listed[i].second, static_cast<int64_t>(i));
  }
  // By schema and name; of a name listed twice, the first listed.
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  want.erase(std::unique(want.begin(), want.end(),
                         [](const auto& a, const auto& b) {
                           return std::get<0>(a) == std::get<0>(b) &&
                                  std::get<1>(a) == std::get<1>(b);
                         }),
             want.end());
  ASSERT_GT(want.size(), 200u);
  EXPECT_EQ(served, want);
}

TEST(ServedOrderTest, SchemasComeByNameThenTheirTables) {
  // Schemas listed in an order other than by name, tables of one name in
  // each.
  const auto served =
      Serve({"sales", "archive", "stock"},
            {{0, "orders"}, {2, "orders"}, {1, "orders"}, {0, "accounts"}, {1, "zones"}, {2, "a"}});
  const std::vector<std::tuple<std::string, std::string, int64_t>> want = {
      {"archive", "orders", 2}, {"archive", "zones", 4}, {"sales", "accounts", 3},
      {"sales", "orders", 0},   {"stock", "a", 5},       {"stock", "orders", 1}};
  EXPECT_EQ(served, want);
}

}  // namespace
}  // namespace metrics_test
