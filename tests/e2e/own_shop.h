#pragma once

// What the end-to-end tests against a MariaDB server of their own share: the
// schema `shop` whose counts show a count served for the wrong table, an
// account that reads it, a session of the server's administrator, and the
// collector's settings file set aside while a test runs.

#include <mysql.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "exporter/options.h"

namespace platform::mysql::testing {
class OwnServer;
}  // namespace platform::mysql::testing

namespace e2e {

// The schema `shop` of `tables` tables "t" plus their number zero-padded to
// `width` digits, table i holding i % 7 rows (counts 0 to 6, so that a count
// served for the wrong table shows).
struct Shop {
  std::string sql;                 // creates the schema, its tables and rows
  std::set<std::string> expected;  // the tablerow_tablerow series of a scrape
};
Shop MakeShop(int tables, int width);

// SQL creating `user` identified by `password`, followed by `options` (e.g.
// " WITH MAX_USER_CONNECTIONS 5"), with SELECT on `shop`.
std::string CreateShopReader(std::string_view user, std::string_view password,
                             std::string_view options = "");

// Settings of the collector that count `shop` at the server on loopback
// `port` as `user`; more keys, one a line, may follow.
std::string ShopSettings(int64_t port, std::string_view user, std::string_view password);

// The tablerow_tablerow series lines of a metrics reply.
std::set<std::string> TableSeries(const std::string& reply);

// A session of the server's administrator over loopback TCP (a failure when
// the login fails), closed with the object.
class AdminSession {
 public:
  explicit AdminSession(const platform::mysql::testing::OwnServer& server);
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  // The last column of the first row, or "" (and a failure) when the
  // statement fails.
  std::string Value(const std::string& sql);

 private:
  MYSQL* mysql_;
};

// The collector's settings file, which every scrape reads: SetAside() in a
// test's SetUp moves one that exists out of the way, PutBack() in its
// TearDown removes the test's and moves it back.
class CollectorSettings {
 public:
  void SetAside() const;
  void PutBack() const;
  // Replaces the file's content.
  void Write(std::string_view yaml) const;

 private:
  const std::filesystem::path path_ = exporter::kDefaultConfigFile;
  const std::string backup_ = path_.string() + ".saved-by-test";
};

}  // namespace e2e
