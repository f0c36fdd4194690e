// The built exporter under a flood of metrics requests whose clients never
// read, with db_max_connections set: the whole process, not each scrape,
// stays within the limit at the server, every scrape answered is exact, and
// a changed limit holds from the next scrapes on. The account's
// MAX_USER_CONNECTIONS equals the limit: the server counts the account's
// sessions exactly, and refuses (and counts) a login that would exceed it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/own_shop.h"
#include "e2e/service_harness.h"
#include "platform/mysql/own_server.h"
#include "support/wait_for.h"

namespace {

using platform::mysql::testing::OwnServer;
using ::testing::HasSubstr;

constexpr int kTables = 12;
constexpr int kRequests = 300;
constexpr const char* kUser = "capped";
constexpr const char* kPassword = "cap-e2e-password";
constexpr const char* kRequest =
    "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// One session of the administrator, held for the whole test, so that the
// server's high-water mark of sessions counts it once and nothing else
// of ours but the exporter's.
class AdminSession : public e2e::AdminSession {
 public:
  using e2e::AdminSession::AdminSession;

  int SessionsOf(const char* user) {
    return std::stoi(Value(fmt::format(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE user = '{}'", user)));
  }

  // The most sessions at the server at once since the last FLUSH STATUS, of
  // any account, logged in or not yet.
  int MaxUsedConnections() {
    return std::stoi(Value("SHOW GLOBAL STATUS LIKE 'Max_used_connections'"));
  }
  // Connection attempts since the server started.
  int Connections() { return std::stoi(Value("SHOW GLOBAL STATUS LIKE 'Connections'")); }
  // Logins refused since the last FLUSH STATUS (here: the account at its
  // MAX_USER_CONNECTIONS).
  int AbortedConnects() { return std::stoi(Value("SHOW GLOBAL STATUS LIKE 'Aborted_connects'")); }
};

class ConnectionCapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // MariaDB's default limit: without a process-wide cap, the flood of
    // scrapes takes every session the server has.
    server_ = new OwnServer({"--max-connections=151"});
    e2e::Shop shop = e2e::MakeShop(kTables, 2);
    *expected_ = std::move(shop.expected);
    server_->Admin(shop.sql + e2e::CreateShopReader(kUser, kPassword));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete expected_;
  }

  void SetUp() override { settings_.SetAside(); }
  void TearDown() override { settings_.PutBack(); }

  // db_max_connections `cap`, and the account's MAX_USER_CONNECTIONS the same.
  void Limit(AdminSession& admin, int cap) {
    admin.Value(fmt::format("ALTER USER '{}'@'%' WITH MAX_USER_CONNECTIONS {}", kUser, cap));
    settings_.Write(e2e::ShopSettings(server_->port(), kUser, kPassword) +
                    fmt::format("db_max_connections: {}\n", cap));
  }

  // kRequests metrics requests sent at once by clients that read nothing
  // until every one is sent; then each reply must be whole and exact, and
  // the server must never have held more than `cap` sessions of ours.
  void ExpectFloodWithin(const e2e::Service& service, AdminSession& admin, int cap) {
    // Sessions of an earlier flood are gone before the mark is reset.
    ASSERT_TRUE(
        support::WaitFor([&] { return admin.SessionsOf(kUser) == 0; }, std::chrono::seconds(10)));
    admin.Value("FLUSH STATUS");
    ASSERT_EQ(admin.MaxUsedConnections(), 1) << "only the administrator's session";

    std::vector<std::unique_ptr<e2e::RawClient>> clients;
    for (int i = 0; i < kRequests; ++i) {
      auto client = std::make_unique<e2e::RawClient>(service.port());
      ASSERT_TRUE(client->connected()) << "client " << i;
      ASSERT_TRUE(client->Send(kRequest));
      clients.push_back(std::move(client));
    }
    int inexact = 0;
    std::string first_inexact;
    for (int i = 0; i < kRequests; ++i) {
      const std::string reply = clients[i]->ReadToEnd();
      if (!reply.starts_with("HTTP/1.1 200 ") ||
          reply.find("\ntablerow_mysql_up 1\n") == std::string::npos ||
          e2e::TableSeries(reply) != *expected_) {
        if (inexact++ == 0) first_inexact = fmt::format("request {}: {}", i, reply);
      }
    }
    EXPECT_EQ(inexact, 0) << "replies not whole and exact, the first:\n" << first_inexact;
    // Not one login found the account at its limit: the account never had
    // more than `cap` sessions at once.
    EXPECT_EQ(admin.AbortedConnects(), 0);
    // Beside the administrator's session, the server counted at most `cap`
    // of ours and one it was ending: it counts a session a moment longer
    // than the account does, past closing its connection, and the
    // exporter's next login may come in that moment.
    EXPECT_LE(admin.MaxUsedConnections() - 1, cap + 1);
  }

  static inline OwnServer* server_ = nullptr;
  static inline std::set<std::string>* expected_ = new std::set<std::string>();
  const e2e::CollectorSettings settings_;
};

TEST_F(ConnectionCapTest, UnreadScrapesShareTheLimitAndAChangedLimitHoldsAtTheNextScrape) {
  AdminSession admin(*server_);
  Limit(admin, 2);
  e2e::Service service;
  ASSERT_TRUE(service.WaitReady());
  {
    SCOPED_TRACE("db_max_connections: 2");
    ExpectFloodWithin(service, admin, 2);
  }
  Limit(admin, 1);
  {
    SCOPED_TRACE("db_max_connections: 1, changed while the exporter runs");
    ExpectFloodWithin(service, admin, 1);
  }
  EXPECT_THAT(service.process().Stderr(), ::testing::Not(HasSubstr("Error")));
}

// Scrapes that queue for the one connection while it counts a locked table,
// and whose clients then leave, leave the queue without ever logging in: once
// the lock ends, the scrape that held the connection answers, and so does the
// next one, with no login in between.
TEST_F(ConnectionCapTest, ScrapesWhoseClientsLeaveWhileQueuedNeverLogIn) {
  AdminSession admin(*server_);
  Limit(admin, 1);
  e2e::Service service;
  ASSERT_TRUE(service.WaitReady());
  auto locker = std::make_unique<AdminSession>(*server_);
  locker->Value("LOCK TABLES shop.t03 WRITE");

  e2e::RawClient holder(service.port());
  ASSERT_TRUE(holder.Send(kRequest));
  ASSERT_TRUE(support::WaitFor(
      [&] {
        return admin.Value(fmt::format("SELECT COUNT(*) FROM information_schema.processlist "
                                       "WHERE user = '{}' AND info LIKE '%t03%'",
                                       kUser)) == "1";
      },
      std::chrono::seconds(10)))
      << "the count of the locked table runs";
  const int logins_before = admin.Connections();
  {
    std::vector<std::unique_ptr<e2e::RawClient>> leaving;
    for (int i = 0; i < 20; ++i) {
      leaving.push_back(std::make_unique<e2e::RawClient>(service.port()));
      ASSERT_TRUE(leaving.back()->Send(kRequest));
    }
    for (const auto& client : leaving) {
      ASSERT_TRUE(client->ServerHasRead(std::chrono::seconds(10)));
    }
  }                // their clients leave
  locker.reset();  // the lock ends with its session

  const std::string held = holder.ReadToEnd();
  EXPECT_THAT(held, HasSubstr("\ntablerow_mysql_up 1\n"));
  EXPECT_THAT(held, HasSubstr("\ntablerow_tablerow{table=\"t03\"} 3\n"));
  // Were the abandoned scrapes still queued, they would log in before it.
  e2e::RawClient next(service.port());
  ASSERT_TRUE(next.Send(kRequest));
  EXPECT_THAT(next.ReadToEnd(), HasSubstr("\ntablerow_mysql_up 1\n"));
  EXPECT_EQ(admin.Connections() - logins_before, 1) << "logins after the holder's";
}

}  // namespace
