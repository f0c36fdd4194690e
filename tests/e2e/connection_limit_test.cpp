// The built exporter counting a thousand tables against a server at its
// default connection limit, and with an account limited to a few
// connections: logins refused at the limit wait for a connection the scrape
// already holds, so every table is counted.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "e2e/service_harness.h"
#include "exporter/options.h"
#include "platform/mysql/own_server.h"

namespace {

namespace fs = std::filesystem;
using platform::mysql::testing::OwnServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kTables = 1000;
constexpr const char* kPassword = "limit-e2e-password";

class ConnectionLimitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // MariaDB's default.
    server_ = new OwnServer({"--max-connections=151"});
    std::string sql = "CREATE DATABASE shop;";
    for (int i = 0; i < kTables; ++i) {
      // Counts 0 to 6, so that a count served for the wrong table shows.
      sql += fmt::format("CREATE TABLE shop.t{0:04} (id INT);", i);
      if (i % 7 != 0) {
        sql += fmt::format("INSERT INTO shop.t{:04} VALUES (1)", i);
        for (int r = 1; r < i % 7; ++r) sql += ",(1)";
        sql += ";";
      }
      expected_->insert(fmt::format("tablerow_tablerow{{table=\"t{:04}\"}} {}", i, i % 7));
    }
    sql += fmt::format(
        "CREATE USER 'open'@'%' IDENTIFIED BY '{0}'; GRANT SELECT ON shop.* TO 'open'@'%';"
        "CREATE USER 'few'@'%' IDENTIFIED BY '{0}' WITH MAX_USER_CONNECTIONS 5;"
        "GRANT SELECT ON shop.* TO 'few'@'%';",
        kPassword);
    server_->Admin(sql);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete expected_;
  }

  void SetUp() override {
    fs::create_directories(settings_.parent_path());
    if (fs::exists(settings_)) fs::rename(settings_, backup_);
  }
  void TearDown() override {
    fs::remove(settings_);
    if (fs::exists(backup_)) fs::rename(backup_, settings_);
  }

  // Three scrapes as `user`, no db_max_connections: each must give every
  // table with its exact count.
  void ExpectThreeExactScrapes(const std::string& user) {
    std::ofstream(settings_, std::ios::trunc) << fmt::format(
        "db_host: 127.0.0.1\ndb_port: {}\ndb_username: {}\ndb_password: {}\ndb_name: shop\n",
        server_->port(), user, kPassword);
    e2e::Service service;
    ASSERT_TRUE(service.WaitReady());
    for (int scrape = 0; scrape < 3; ++scrape) {
      SCOPED_TRACE(fmt::format("scrape {}", scrape + 1));
      const e2e::CurlResult reply = e2e::Curl({"--max-time", "120", service.Url("/metrics")});
      ASSERT_EQ(reply.exit_code, 0) << reply.raw_stderr;
      std::set<std::string> series;
      std::istringstream lines(reply.reply.body);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("tablerow_tablerow{")) series.insert(line);
      }
      EXPECT_THAT(reply.reply.body, HasSubstr("\ntablerow_mysql_up 1\n"));
      EXPECT_EQ(series.size(), static_cast<size_t>(kTables));
      EXPECT_EQ(series, *expected_);
    }
    EXPECT_THAT(service.process().Stderr(), Not(HasSubstr("Error getting row count")));
  }

  static inline OwnServer* server_ = nullptr;
  static inline std::set<std::string>* expected_ = new std::set<std::string>();
  const fs::path settings_ = exporter::kDefaultConfigFile;
  const std::string backup_ = settings_.string() + ".saved-by-test";
};

TEST_F(ConnectionLimitTest, EveryTableIsCountedAtTheServersConnectionLimit) {
  ExpectThreeExactScrapes("open");
  // The limit was met on the way: logins were refused and waited.
  const std::string refused = server_->Admin(
      "SELECT variable_value FROM information_schema.global_status WHERE variable_name = "
      "'Connection_errors_max_connections'");
  EXPECT_GT(std::stoll(refused), 0);
}

TEST_F(ConnectionLimitTest, EveryTableIsCountedAtTheAccountsConnectionLimit) {
  ExpectThreeExactScrapes("few");
}

}  // namespace
