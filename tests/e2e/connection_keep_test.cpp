// The built exporter with db_connection_keep against a MariaDB server of the
// test's own: later scrapes of the same settings log in no more and stay
// exact; a kept session the server ended costs only a login; changed
// settings log in anew and the old session leaves; kept sessions leave the
// server when their time is up and at the stop, with a goodbye. Without the
// key, every scrape logs in and leaves nothing behind.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/own_shop.h"
#include "e2e/service_harness.h"
#include "platform/mysql/own_server.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using platform::mysql::testing::OwnServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kTables = 12;
constexpr const char* kUser = "keeper";
constexpr const char* kPassword = "keep-e2e-password";

// One session of the administrator for the whole test, so that the server's
// count of logins moves only with the exporter's.
class AdminSession : public e2e::AdminSession {
 public:
  using e2e::AdminSession::AdminSession;

  // Logins the server has taken (or refused) since it started.
  int64_t Logins() { return std::stoll(Value("SHOW GLOBAL STATUS LIKE 'Connections'")); }
  // Sessions that ended without the client's goodbye (COM_QUIT).
  int64_t Aborted() { return std::stoll(Value("SHOW GLOBAL STATUS LIKE 'Aborted_clients'")); }

  // The ids of the exporter's sessions at the server.
  std::set<int64_t> Sessions() {
    std::set<int64_t> ids;
    std::istringstream list(Value(fmt::format(
        "SELECT GROUP_CONCAT(id) FROM information_schema.processlist WHERE user = '{}'", kUser)));
    // The ids arrive as one comma-separated text: "12,15" becomes {12, 15}. The check for an empty
    // piece keeps std::stoll, which throws on text without digits, from seeing one.
    for (std::string id; std::getline(list, id, ',');) {
      if (!id.empty()) ids.insert(std::stoll(id));
    }
    return ids;
  }
};

// The server and the expected series are shared by the whole suite. Settings and the
// administrator's session belong to one test, so each test measures logins and aborts as
// differences from a value it read itself, not as totals.
class ConnectionKeepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new OwnServer({});
    e2e::Shop shop = e2e::MakeShop(kTables, 2);
    *expected_ = std::move(shop.expected);
    server_->Admin(shop.sql + e2e::CreateShopReader(kUser, kPassword));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete expected_;
  }

  // The administrator logs in here, before a test reads its first count of logins, so this login
  // never shows up in a difference. Setting the password again undoes a change left by a test that
  // stopped at a failed assertion before its own reset.
  void SetUp() override {
    settings_.SetAside();
    admin_ = std::make_unique<AdminSession>(*server_);
    admin_->Value(fmt::format("ALTER USER '{}'@'%' IDENTIFIED BY '{}'", kUser, kPassword));
  }
  // The session ends while the server still runs; the server is deleted only after the last test.
  void TearDown() override {
    admin_.reset();
    settings_.PutBack();
  }

  // `extra` is appended as is, so it must consist of whole lines, each ending in a newline.
  void WriteSettings(const std::string& extra, const std::string& password = kPassword) {
    settings_.Write(e2e::ShopSettings(server_->port(), kUser, password) + extra);
  }

  // One scrape, which must be up and count every table exactly.
  static void ExpectExactScrape(const e2e::Service& service) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its later checks.
    const e2e::Reply reply = e2e::Get(service.port(), "/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("\ntablerow_mysql_up 1\n"));
    EXPECT_EQ(e2e::TableSeries(reply.body), *expected_);
  }

  // Waits until none of `ids` is listed any more. Other sessions of the account do not matter, so
  // this also works while the exporter holds newly opened ones.
  bool SessionsGone(const std::set<int64_t>& ids) {
    return support::WaitFor(
        [&] {
          const std::set<int64_t> now = admin_->Sessions();
          for (int64_t id : ids) {
            if (now.contains(id)) return false;
          }
          return true;
        },
        10s);
  }

  static void ExpectNoErrors(e2e::Service& service) {
    EXPECT_THAT(service.process().Stderr(), Not(HasSubstr("Error")));
    EXPECT_THAT(service.process().Stdout(), Not(HasSubstr("Error")));
    EXPECT_THAT(service.LogFile(), Not(HasSubstr("Error")));
  }

  static inline OwnServer* server_ = nullptr;
  static inline std::set<std::string>* expected_ = new std::set<std::string>();
  std::unique_ptr<AdminSession> admin_;
  const e2e::CollectorSettings settings_;
};

TEST_F(ConnectionKeepTest, WithTheKeyLaterScrapesLogInNoMoreAndWithoutItEachLogsIn) {
  // `most_kept` is the upper bound on sessions left after a scrape, equal to the case's
  // db_max_connections where sessions are kept. How many a scrape really opens is left open, as
  // long as it is at least one.
  struct Case {
    const char* extra;
    bool kept;
    size_t most_kept;
  };
  const Case cases[] = {
      {"db_connection_keep: 30s\ndb_max_connections: 2\n", true, 2},
      {"db_connection_keep: 30s\ndb_max_connections: 1\ndb_count_batch: 5\n", true, 1},
      {"db_max_connections: 2\n", false, 0},
      {"db_connection_keep: 0s\ndb_max_connections: 2\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    WriteSettings(c.extra);
    e2e::Service service;
    ASSERT_TRUE(service.WaitReady());
    // Starting from no session at all, whatever is listed after the next scrape was opened by it.
    ASSERT_TRUE(support::WaitFor([&] { return admin_->Sessions().empty(); }, 10s));
    ExpectExactScrape(service);
    const std::set<int64_t> first = admin_->Sessions();
    // Both counts are read after the first scrape, whose logins are expected in every case.
    const int64_t logins = admin_->Logins();
    const int64_t aborted = admin_->Aborted();
    constexpr int kLater = 4;
    for (int i = 0; i < kLater; ++i) {
      ExpectExactScrape(service);
      if (c.kept) {
        // Comparing ids, not just their number, also catches a session replaced by a new one,
        // since the server gives each connection its own id.
        EXPECT_EQ(admin_->Sessions(), first) << "the same sessions, kept, after scrape " << i;
      } else {
        ASSERT_TRUE(support::WaitFor([&] { return admin_->Sessions().empty(); }, 10s))
            << "every session ends with its scrape";
      }
    }
    if (c.kept) {
      EXPECT_EQ(admin_->Logins(), logins) << "no login after the first scrape";
      EXPECT_GE(first.size(), 1u);
      EXPECT_LE(first.size(), c.most_kept);
    } else {
      // A lower bound, because one scrape may open more than one connection: four later scrapes
      // need at least 4 logins, and may take more under a limit of 2.
      EXPECT_GE(admin_->Logins() - logins, kLater) << "a login at every scrape";
      EXPECT_TRUE(first.empty());
    }
    EXPECT_EQ(service.Stop().code, 0) << service.process().Stderr();
    // The keep time of 30s outlasts this wait of 10s, so kept sessions that are gone by now were
    // closed by the stop and not by their time running out.
    EXPECT_TRUE(support::WaitFor([&] { return admin_->Sessions().empty(); }, 10s));
    EXPECT_EQ(admin_->Aborted(), aborted) << "every session said goodbye, the stop's too";
    ExpectNoErrors(service);
  }
}

TEST_F(ConnectionKeepTest, AKeptSessionTheServerEndedCostsOnlyALogin) {
  struct Case {
    const char* name;
    bool killed;  // else the server's wait_timeout ends it
  };
  for (const Case c : {Case{"KILL", true}, Case{"wait_timeout", false}}) {
    SCOPED_TRACE(c.name);
    // A session takes its wait_timeout from the global value when it logs in. It is therefore set
    // before the exporter starts, and the administrator's session, already open, keeps its longer
    // one.
    if (!c.killed) admin_->Value("SET GLOBAL wait_timeout = 1");
    WriteSettings("db_connection_keep: 1h\ndb_max_connections: 2\n");
    e2e::Service service;
    ASSERT_TRUE(service.WaitReady());
    ExpectExactScrape(service);
    const std::set<int64_t> kept = admin_->Sessions();
    ASSERT_FALSE(kept.empty());
    if (c.killed) {
      for (int64_t id : kept) admin_->Value(fmt::format("KILL CONNECTION {}", id));
    }
    EXPECT_TRUE(SessionsGone(kept));
    // Put back before the next scrape, so that the session it opens is not ended after a second
    // too, before its id is read below.
    if (!c.killed) admin_->Value("SET GLOBAL wait_timeout = 28800");
    const int64_t logins = admin_->Logins();
    ExpectExactScrape(service);
    EXPECT_GE(admin_->Logins() - logins, 1) << "a fresh login instead";
    const std::set<int64_t> now = admin_->Sessions();
    EXPECT_FALSE(now.empty());
    for (int64_t id : kept) EXPECT_FALSE(now.contains(id));
    EXPECT_EQ(service.Stop().code, 0) << service.process().Stderr();
    ExpectNoErrors(service);
  }
}

TEST_F(ConnectionKeepTest, ChangedSettingsLogInAnewAndTheKeptSessionLeaves) {
  // An `extra` of "-" stands for settings without db_connection_keep; other text is added to the
  // settings that have it.
  struct Case {
    const char* name;
    std::string extra;
    std::string password;
  };
  const Case cases[] = {
      {"a new password", "", "keep-e2e-password-2"},
      {"counts in batches", "db_count_batch: 5\n", kPassword},
      {"the key gone", "-", kPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keep = "db_connection_keep: 1h\ndb_max_connections: 2\n";
    WriteSettings(keep);
    e2e::Service service;
    ASSERT_TRUE(service.WaitReady());
    ExpectExactScrape(service);
    const std::set<int64_t> old = admin_->Sessions();
    ASSERT_FALSE(old.empty());
    const int64_t aborted = admin_->Aborted();
    // The server checks a password only at login, so the kept session would still work after this
    // change. The login expected below shows that the exporter does not go on using it.
    if (c.password != kPassword) {
      admin_->Value(fmt::format("ALTER USER '{}'@'%' IDENTIFIED BY '{}'", kUser, c.password));
    }
    // The exporter keeps running while its settings change. For "counts in batches" the keys
    // become keep 1h, limit 2 and batch 5; for "the key gone" only the limit of 2 remains.
    WriteSettings(c.extra == "-" ? "db_max_connections: 2\n" : keep + c.extra, c.password);
    const int64_t logins = admin_->Logins();
    ExpectExactScrape(service);
    EXPECT_GE(admin_->Logins() - logins, 1);
    // With a keep time of an hour, only the changed settings can explain the old sessions leaving
    // within the wait.
    EXPECT_TRUE(SessionsGone(old)) << "the session kept for the old settings closed";
    EXPECT_EQ(admin_->Aborted(), aborted) << "with a goodbye";
    EXPECT_EQ(service.Stop().code, 0) << service.process().Stderr();
    ExpectNoErrors(service);
    // The next case starts by writing settings with the first password.
    admin_->Value(fmt::format("ALTER USER '{}'@'%' IDENTIFIED BY '{}'", kUser, kPassword));
  }
}

TEST_F(ConnectionKeepTest, KeptSessionsLeaveTheServerWhenTheirTimeIsUp) {
  WriteSettings("db_connection_keep: 1s\ndb_max_connections: 2\n");
  e2e::Service service;
  ASSERT_TRUE(service.WaitReady());
  ASSERT_TRUE(support::WaitFor([&] { return admin_->Sessions().empty(); }, 10s));
  const int64_t aborted = admin_->Aborted();
  ExpectExactScrape(service);
  const std::set<int64_t> kept = admin_->Sessions();
  EXPECT_FALSE(kept.empty()) << "kept after the scrape";
  // No scrape is made during this wait, so the exporter has to close the sessions by itself when
  // the second is over, not when the next request comes.
  EXPECT_TRUE(support::WaitFor([&] { return admin_->Sessions().empty(); }, 10s))
      << "gone once the second is up";
  EXPECT_EQ(admin_->Aborted(), aborted) << "with a goodbye";
  const int64_t logins = admin_->Logins();
  ExpectExactScrape(service);
  EXPECT_GE(admin_->Logins() - logins, 1) << "the next scrape logs in anew";
  EXPECT_EQ(service.Stop().code, 0) << service.process().Stderr();
  ExpectNoErrors(service);
}

}  // namespace
