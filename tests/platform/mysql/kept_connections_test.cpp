/*
 * Tests how server sessions outlive the pool that opened them: one Pool releases its sessions into
 * a KeptConnections store under a settings key, and a later Pool adopts them from there. The first
 * test checks the key on its own. The others run against a real server, use its connection ids and
 * the pool's login counts to tell a reused session from a new login, and read its process list to
 * find sessions left open. On the path that succeeds, each test's coroutine closes its pools first
 * and the store last.
 */
#include "platform/mysql/kept_connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/one_shot.h"
#include "platform/mysql/pool.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "test_server.h"
#include "tls_pki.h"

namespace platform::mysql {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunCoroutine;

class KeptConnectionsTest : public testing::ServerTest {
 protected:
  // The counter gives each test of this process names of its own, and dropping first clears what
  // an earlier run may have left under them. The second name is derived from the first, so a
  // single check in TearDown covers both.
  void SetUp() override {
    ServerTest::SetUp();
    static int serial = 0;
    db_ = UniqueName("tablerow_kept_" + std::to_string(++serial));
    other_db_ = db_ + "_other";
    Admin("DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_ +
          "; DROP DATABASE IF EXISTS " + other_db_ + "; CREATE DATABASE " + other_db_);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp failed; an empty name means it did not get as far as
    // creating anything.
    if (!db_.empty())
      Admin("DROP DATABASE IF EXISTS " + db_ + "; DROP DATABASE IF EXISTS " + other_db_);
  }

  // Our sessions at the server in either schema, waiting up to 5 s for the
  // server to end the ones just closed.
  int64_t OpenAtServer(int64_t expected) {
    // Polls 50 times, 100 ms apart, and returns the last count whether it matched or not, so a
    // failing assertion shows the real number. The wait blocks the calling thread, also inside a
    // coroutine.
    int64_t n = -1;
    for (int i = 0; i < 50; ++i) {
      n = std::stoll(Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE db IN ('" +
                           db_ + "', '" + other_db_ + "')"));
      if (n == expected) break;
      std::this_thread::sleep_for(100ms);
    }
    return n;
  }

  std::string db_;
  std::string other_db_;
};

// Waits, without holding a thread, until `done` holds or 10 s pass.
template <class Predicate>
asio::awaitable<bool> Until(asio::any_io_executor executor, Predicate done) {
  // The condition is tested before the clock, so one that already holds returns true without a
  // wait. The limit turns a condition that never comes true into a failed test, not a hanging one.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (asio::steady_timer poll(executor); !done();) {
    if (std::chrono::steady_clock::now() > give_up) co_return false;
    poll.expires_after(5ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The server's id of the session a pool's next connection runs in.
asio::awaitable<Result<int64_t>> SessionId(Pool& pool) {
  // The lease lives until the query is done and ends with this coroutine. The connection is then
  // back in the pool, ready for the next call or for Release.
  auto lease = co_await pool.Acquire();
  if (!lease) co_return Fail(lease.error());
  co_return co_await (*lease)->QueryInt64("SELECT CONNECTION_ID()");
}

TEST(SettingsKeyTest, EveryLoginSettingChangesTheKey) {
  Settings base;
  base.host = "db.example";
  base.port = 3306;
  base.user = "reader";
  base.password = "secret";
  base.database = "shop";
  const std::string key = SettingsKey(base);
  EXPECT_EQ(SettingsKey(base), key) << "the same settings, the same key";
  struct Case {
    const char* name;
    void (*change)(Settings&);
  };
  // Each case alters a fresh copy of `base`, so a setting missing from the key shows up under its
  // own name.
  const Case cases[] = {
      {"host", [](Settings& s) { s.host = "db2.example"; }},
      {"port", [](Settings& s) { s.port = 3307; }},
      {"socket", [](Settings& s) { s.socket = "/run/mysqld/mysqld.sock"; }},
      {"user", [](Settings& s) { s.user = "reader2"; }},
      {"password", [](Settings& s) { s.password = "secret2"; }},
      {"database", [](Settings& s) { s.database.clear(); }},
      {"packet limit", [](Settings& s) { s.read_packet_limit = false; }},
      {"TLS mode", [](Settings& s) { s.tls.mode = TlsMode::kRequired; }},
      {"server name", [](Settings& s) { s.tls.server_name = "other.example"; }},
      {"CA folder", [](Settings& s) { s.tls.ca_directory = "/etc/ssl/certs"; }},
      // Fields that would run together without their lengths.
      {"user and password shifted",
       [](Settings& s) {
         // "reader" + "secret" and "readers" + "ecret" both join to "readersecret"; a key that
         // merely strings the fields together would be the same for both logins.
         s.user = "readers";
         s.password = "ecret";
       }},
  };
  for (const Case& c : cases) {
    Settings changed = base;
    c.change(changed);
    EXPECT_NE(SettingsKey(changed), key) << c.name;
  }
  // The key covers the TLS files' contents, not where they lie: a
  // certificate rotated in place logs in anew.
  support::TempDir dir;
  testing::TlsPki pki(dir.path());
  pki.MakeCa("a");
  pki.MakeCa("b");
  // Reads and parses the file anew on each call, so the two settings that use "a" get their
  // certificates from separate calls, and equal keys must come from equal contents.
  const auto ca = [&](const char* name) {
    std::ifstream file(pki.Path(std::string(name) + ".crt"));
    std::stringstream text;
    text << file.rdbuf();
    auto pem = PemFile::Make(text.str(), PemKind::kCertificates);
    EXPECT_TRUE(pem.has_value());
    return pem ? *pem : nullptr;
  };
  Settings with_a = base;
  with_a.tls.ca = ca("a");
  Settings with_a_again = base;
  with_a_again.tls.ca = ca("a");
  Settings with_b = base;
  with_b.tls.ca = ca("b");
  EXPECT_EQ(SettingsKey(with_a), SettingsKey(with_a_again)) << "the same file read twice";
  EXPECT_NE(SettingsKey(with_a), SettingsKey(with_b));
  EXPECT_NE(SettingsKey(with_a), key);
}

TEST_F(KeptConnectionsTest, ASessionKeptServesOnlyTheNextPoolOfTheSameSettings) {
  struct Case {
    const char* name;
    bool same_settings;
  };
  for (const Case c : {Case{"same settings", true}, Case{"another schema", false}}) {
    SCOPED_TRACE(c.name);
    struct Seen {
      int64_t first = 0, second = 0;
      int64_t logins = -1;
      size_t kept_after_release = 0;
    };
    auto kept = std::make_shared<KeptConnections>();
    auto seen = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<Seen>> {
      Seen out;
      const Settings settings = NativeAccount(db_);
      {
        Pool pool(executor, settings);
        // The store is still empty here, so this pool has to log in by itself.
        pool.Adopt(*kept, SettingsKey(settings));
        auto id = co_await SessionId(pool);
        if (!id) co_return Fail(id.error());
        out.first = *id;
        // Release comes before Close: it moves the free connection into the store, and Close then
        // ends what the pool still has. The other way round there would be nothing left to keep.
        pool.Release(*kept, SettingsKey(settings), 30s);
        out.kept_after_release = kept->size();
        co_await pool.Close();
      }
      const Settings next = c.same_settings ? settings : NativeAccount(other_db_);
      Pool pool(executor, next);
      pool.Adopt(*kept, SettingsKey(next));
      // The ping is the first use of whatever was adopted. With the same settings the login count
      // must still be 0 after it and after the query.
      if (auto pinged = co_await pool.Ping(); !pinged) co_return Fail(pinged.error());
      auto id = co_await SessionId(pool);
      if (!id) co_return Fail(id.error());
      out.second = *id;
      // Read before the pool closes, and counted for this second pool alone: the login of the
      // first one does not show in it.
      out.logins = pool.counts().logins_made;
      co_await pool.Close();
      co_await kept->Close();
      co_return out;
    });
    ASSERT_THAT(seen, platform::testing::IsOk());
    EXPECT_EQ(seen->kept_after_release, 1u);
    // The same key must give the same server session and no login. Another schema means another
    // key, hence one login and a different id.
    if (c.same_settings) {
      EXPECT_EQ(seen->second, seen->first) << "the kept session";
      EXPECT_EQ(seen->logins, 0);
    } else {
      EXPECT_NE(seen->second, seen->first) << "a session of its own";
      EXPECT_EQ(seen->logins, 1);
      EXPECT_EQ(Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE id = " +
                      std::to_string(seen->first)),
                "0")
          << "the kept session was closed, not left behind";
    }
    EXPECT_EQ(kept->size(), 0u);
    EXPECT_EQ(OpenAtServer(0), 0);
  }
}

TEST_F(KeptConnectionsTest, AKeptSessionTheServerEndedIsReplacedByALoginAtThePing) {
  auto kept = std::make_shared<KeptConnections>();
  const Settings settings = NativeAccount(db_);
  const std::string key = SettingsKey(settings);
  struct Seen {
    int64_t first = 0, second = 0;
    int64_t logins = -1;
  };
  // Declared outside the coroutine, so that what was gathered before an early co_return can still
  // be looked at.
  Seen out;
  bool killed = false;
  auto run = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<void>> {
    {
      Pool pool(executor, settings);
      auto id = co_await SessionId(pool);
      if (!id) co_return Fail(id.error());
      out.first = *id;
      pool.Release(*kept, key, 30s);
      co_await pool.Close();
    }
    if (kept->size() != 1) co_return Fail("nothing was kept");
    // The server ends the kept session, as at a restart or its wait_timeout.
    Admin("KILL CONNECTION " + std::to_string(out.first));
    // Waits until the server has dropped the session before the next pool adopts it. Otherwise the
    // ping might still find it alive, and the replacement would go untested.
    killed = OpenAtServer(0) == 0;
    Pool pool(executor, settings);
    pool.Adopt(*kept, key);
    if (auto pinged = co_await pool.Ping(); !pinged) co_return Fail(pinged.error());
    auto id = co_await SessionId(pool);
    if (!id) co_return Fail(id.error());
    out.second = *id;
    // One login: the adopted session was dead, so the ping had to open a new one, which the query
    // after it then used.
    out.logins = pool.counts().logins_made;
    co_await pool.Close();
    co_await kept->Close();
    co_return Result<void>{};
  });
  EXPECT_TRUE(killed);
  ASSERT_THAT(run, platform::testing::IsOk()) << "the ping passes on a new login";
  EXPECT_NE(out.second, out.first);
  EXPECT_EQ(out.logins, 1);
}

TEST_F(KeptConnectionsTest, KeptSessionsHandTheirSlotsToAPoolThatWaitsAndLeaveWhenTheirTimeIsUp) {
  struct Case {
    const char* name;
    // Whether the other pool queues for the budget's one slot before the
    // session is kept (it is then never kept) or after.
    bool queued_before_keep;
    // How long a session may stay in the store. It also selects the scenario: above 1 s the other
    // pool competes for the slot, while with 300 ms nobody does and the time has to run out.
    Duration keep;
  };
  for (const Case c :
       {Case{"queued after the keep", false, 30s}, Case{"queued before the keep", true, 30s},
        Case{"nobody queues: the time runs out", false, 300ms}}) {
    SCOPED_TRACE(c.name);
    // With a budget of one connection a kept session occupies the only slot, so the other pool
    // cannot log in until that session gives way.
    auto budget = std::make_shared<ConnectionBudget>(1);
    auto kept = std::make_shared<KeptConnections>();
    const Settings settings = NativeAccount(db_);
    const std::string key = SettingsKey(settings);
    struct Seen {
      bool other_got_one = false;
      // Starting values that the assertions reject, so a field nobody filled in cannot pass for
      // the expected 0.
      size_t kept_at_the_end = 99;
      int taken_at_the_end = -1;
    };
    auto seen = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<Seen>> {
      Seen out;
      // Another scrape of the database, with settings of its own.
      Pool other(executor, NativeAccount(other_db_), 1, kMaxHandshakes, budget);
      auto got = std::make_shared<OneShot<bool>>();
      const bool other_queues = c.keep > 1s;
      // A named lambda and not a temporary, because the detached coroutine uses the closure's
      // captures after the spawning statement has ended. It stays alive while this coroutine waits
      // on `got`.
      const auto use_other = [&]() -> asio::awaitable<void> {
        auto lease = co_await other.Acquire();
        got->Set(static_cast<bool>(lease));
      };
      {
        Pool pool(executor, settings, 1, kMaxHandshakes, budget);
        {
          auto lease = co_await pool.Acquire();
          if (!lease) co_return Fail(lease.error());
          if (other_queues && c.queued_before_keep) {
            asio::co_spawn(executor, use_other(), asio::detached);
            // The lease is still held here, so the other pool has to queue. Once it is seen in the
            // queue the lease goes back, and Release below meets a pool already waiting.
            if (!co_await Until(executor, [&] { return budget->counts().queued == 1; })) {
              co_return Fail("the other pool never queued");
            }
          }
        }
        pool.Release(*kept, key, c.keep);
        co_await pool.Close();
      }
      if (other_queues && !c.queued_before_keep) {
        if (kept->size() != 1) co_return Fail("nothing was kept");
        asio::co_spawn(executor, use_other(), asio::detached);
      }
      if (other_queues) {
        asio::steady_timer deadline(executor, 10s);
        // Ends the wait after 10 s with false if the other pool gets nothing. Cancelling calls the
        // handler with an error, which it ignores; it holds `got` by value because it may run
        // after this coroutine has moved on.
        deadline.async_wait([got](const boost::system::error_code& error) {
          if (!error) got->Set(false);
        });
        out.other_got_one = co_await got->Wait();
        deadline.cancel();
      } else {
        (void)co_await Until(executor, [&] { return kept->size() == 0; });
      }
      co_await other.Close();
      (void)co_await Until(executor, [&] { return budget->counts().taken == 0; });
      // Taken before the store is closed, so a zero shows that the hand-over or the time limit
      // emptied it, not Close.
      out.kept_at_the_end = kept->size();
      out.taken_at_the_end = budget->counts().taken;
      co_await kept->Close();
      co_return out;
    });
    ASSERT_THAT(seen, platform::testing::IsOk());
    if (c.keep > 1s) {
      EXPECT_TRUE(seen->other_got_one) << "the slot went on to the pool waiting";
    }
    EXPECT_EQ(seen->kept_at_the_end, 0u);
    EXPECT_EQ(seen->taken_at_the_end, 0) << "every slot came back";
    EXPECT_EQ(OpenAtServer(0), 0);
  }
}

}  // namespace
}  // namespace platform::mysql
