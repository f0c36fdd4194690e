// The built exporter counting a thousand tables against a server at its
// default connection limit, and with an account limited to a few
// connections: logins refused at the limit wait for a connection the scrape
// already holds, so every table is counted.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "e2e/own_shop.h"
#include "e2e/service_harness.h"
#include "platform/mysql/own_server.h"

namespace {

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
    e2e::Shop shop = e2e::MakeShop(kTables, 4);
    *expected_ = std::move(shop.expected);
    server_->Admin(shop.sql + e2e::CreateShopReader("open", kPassword) +
                   e2e::CreateShopReader("few", kPassword, " WITH MAX_USER_CONNECTIONS 5"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete expected_;
  }

  void SetUp() override { settings_.SetAside(); }
  void TearDown() override { settings_.PutBack(); }

  // Three scrapes as `user`, no db_max_connections: each must give every
  // table with its exact count.
  void ExpectThreeExactScrapes(const std::string& user) {
    settings_.Write(e2e::ShopSettings(server_->port(), user, kPassword));
    e2e::Service service;
    ASSERT_TRUE(service.WaitReady());
    for (int scrape = 0; scrape < 3; ++scrape) {
      SCOPED_TRACE(fmt::format("scrape {}", scrape + 1));
      const e2e::CurlResult reply = e2e::Curl({"--max-time", "120", service.Url("/metrics")});
      ASSERT_EQ(reply.exit_code, 0) << reply.raw_stderr;
      const std::set<std::string> series = e2e::TableSeries(reply.reply.body);
      EXPECT_THAT(reply.reply.body, HasSubstr("\ntablerow_mysql_up 1\n"));
      EXPECT_EQ(series.size(), static_cast<size_t>(kTables));
      EXPECT_EQ(series, *expected_);
    }
    EXPECT_THAT(service.process().Stderr(), Not(HasSubstr("Error getting row count")));
  }

  static inline OwnServer* server_ = nullptr;
  static inline std::set<std::string>* expected_ = new std::set<std::string>();
  const e2e::CollectorSettings settings_;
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
