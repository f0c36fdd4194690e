/*
 * Builds the SQL and settings text for end-to-end tests against their own MariaDB server, and
 * reads the results back. MakeShop derives the script and the expected series from the same table
 * index, so the set that TableSeries picks from a reply compares with it directly. The SQL
 * builders run nothing themselves and return several statements in one string, whereas
 * AdminSession connects without the multi-statement flag and takes one statement per call.
 */
#include "e2e/own_shop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/mysql/own_server.h"

namespace e2e {

namespace fs = std::filesystem;

Shop MakeShop(int tables, int width) {
  Shop shop{.sql = "CREATE DATABASE shop;", .expected = {}};
  for (int i = 0; i < tables; ++i) {
    const std::string name = fmt::format("t{:0{}}", i, width);
    shop.sql += fmt::format("CREATE TABLE shop.{} (id INT);", name);
    if (i % 7 != 0) {
      shop.sql += fmt::format("INSERT INTO shop.{} VALUES (1)", name);
      // The first row is already written, so i = 10 (10 % 7 = 3) appends two more for three in
      // all.
      for (int r = 1; r < i % 7; ++r) shop.sql += ",(1)";
      shop.sql += ";";
    }
    shop.expected.insert(fmt::format("tablerow_tablerow{{table=\"{}\"}} {}", name, i % 7));
  }
  return shop;
}

std::string CreateShopReader(std::string_view user, std::string_view password,
                             std::string_view options) {
  return fmt::format(
      "CREATE USER '{0}'@'%' IDENTIFIED BY '{1}'{2}; GRANT SELECT ON shop.* TO '{0}'@'%';", user,
      password, options);
}

std::string ShopSettings(int64_t port, std::string_view user, std::string_view password) {
  return fmt::format(
      "db_host: 127.0.0.1\ndb_port: {}\ndb_username: {}\ndb_password: {}\ndb_name: shop\n", port,
      user, password);
}

std::set<std::string> TableSeries(const std::string& reply) {
  std::set<std::string> series;
  std::istringstream lines(reply);
  for (std::string line; std::getline(lines, line);) {
    // The brace in the prefix keeps out HELP and TYPE comments and longer metric names.
    if (line.starts_with("tablerow_tablerow{")) series.insert(line);
  }
  return series;
}

AdminSession::AdminSession(const platform::mysql::testing::OwnServer& server)
    : mysql_(mysql_init(nullptr)) {
  if (mysql_real_connect(mysql_, "127.0.0.1", server.user().c_str(), server.password().c_str(),
                         nullptr, static_cast<unsigned>(server.port()), nullptr, 0) == nullptr) {
    ADD_FAILURE() << "admin login: " << mysql_error(mysql_);
  }
}

AdminSession::~AdminSession() { mysql_close(mysql_); }

std::string AdminSession::Value(const std::string& sql) {
  if (mysql_query(mysql_, sql.c_str()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(mysql_);
    return "";
  }
  MYSQL_RES* result = mysql_store_result(mysql_);
  // A statement without a result set, such as CREATE, ends here with no failure recorded.
  if (result == nullptr) return "";
  MYSQL_ROW row = mysql_fetch_row(result);
  const unsigned int columns = mysql_num_fields(result);
  // The row points into the result, so the value is copied before the result is freed.
  std::string value = row != nullptr && row[columns - 1] != nullptr ? row[columns - 1] : "";
  mysql_free_result(result);
  return value;
}

void CollectorSettings::SetAside() const {
  fs::create_directories(path_.parent_path());
  if (fs::exists(path_)) fs::rename(path_, backup_);
}

void CollectorSettings::PutBack() const {
  // Removing a file that does not exist is no error, so a test need not have written one.
  fs::remove(path_);
  if (fs::exists(backup_)) fs::rename(backup_, path_);
}

void CollectorSettings::Write(std::string_view yaml) const {
  std::ofstream(path_, std::ios::trunc) << yaml;
}

}  // namespace e2e
