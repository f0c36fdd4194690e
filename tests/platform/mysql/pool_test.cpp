/*
 * Tests the connection pool against a real server, and against a scripted one where logins must
 * stall. Most tests run a coroutine that borrows connections from a Pool, closes it and returns
 * what it saw; assertions after it compare the pool's own counts with the sessions in the server's
 * process list. BusyTasks provides load from many coroutines at once, while Until and short pauses
 * put waiters in the queue before the step under test. The last tests let several pools share one
 * ConnectionBudget.
 */
#include "platform/mysql/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "platform/core/latch.h"
#include "platform/core/one_shot.h"
#include "support/result_matchers.h"
#include "test_server.h"

namespace platform::mysql {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::RunCoroutine;

// Each test's connections name their own schema, so the server's process
// list tells them apart from those of tests running at the same time.
class PoolTest : public testing::ServerTest {
 protected:
  // The counter keeps the schemas of tests in one process apart. Dropping first removes what an
  // earlier run may have left under the same name.
  void SetUp() override {
    ServerTest::SetUp();
    static int serial = 0;
    db_ = UniqueName("tablerow_pool_" + std::to_string(++serial));
    Admin("DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_);
  }
  void TearDown() override {
    // An empty name means SetUp did not get as far as the schema; gtest calls TearDown even then.
    if (!db_.empty()) Admin("DROP DATABASE IF EXISTS " + db_);
  }

  // Our connections still open at the server, waiting up to 5 s for the
  // server to notice the ones just closed.
  int64_t OpenAtServer(int64_t expected) {
    // Tries 50 times, 100 ms apart, and returns the last count even if it is not the expected one,
    // so the assertion can print it. The wait blocks the calling thread.
    int64_t n = -1;
    for (int i = 0; i < 50; ++i) {
      n = std::stoll(
          Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" + db_ + "'"));
      if (n == expected) break;
      std::this_thread::sleep_for(100ms);
    }
    return n;
  }

  std::string db_;
};

// Starts `tasks` coroutines at once, each holding a connection for a while
// and reporting how many of our connections the server counts meanwhile.
// A task holds its connection until `together` tasks hold one, so that a
// slow login on a loaded machine cannot let an early task finish and hand its
// connection on before the last one is opened.
asio::awaitable<Result<int64_t>> BusyTasks(asio::any_io_executor executor, Pool& pool, int tasks,
                                           int together) {
  // The detached tasks below use these locals by reference. That holds because this coroutine does
  // not return before `done` has counted all of them.
  std::mutex mutex;
  int64_t most = 0;
  std::optional<Error> failure;
  std::atomic<int> holding = 0;
  Latch done(static_cast<size_t>(tasks));
  for (int i = 0; i < tasks; ++i) {
    // The lambda itself is passed, not the coroutine it returns: co_spawn then keeps the closure,
    // and with it the captures, alive while the task runs.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          Result<int64_t> seen = Fail("not run");
          {
            auto lease = co_await pool.Acquire();
            if (lease) {
              ++holding;
              // `together` must not exceed the number of connections that can be out at once. With
              // a limit of 3 and a value of 10, three tasks would hold theirs and poll here
              // forever.
              for (asio::steady_timer poll(executor); holding < together;) {
                poll.expires_after(10ms);
                co_await poll.async_wait(asio::use_awaitable);
              }
              // SLEEP returns 0, so the sum is the plain count: three sessions give 3 + 0 = 3. The
              // 0.3 s keep the session busy while the other tasks count, and the count includes
              // the session that asks.
              seen = co_await (*lease)->QueryInt64(
                  "SELECT COUNT(*) + SLEEP(0.3) FROM information_schema.processlist "
                  "WHERE db = DATABASE()");
            } else {
              seen = Fail(lease.error());
            }
          }
          {
            // The lease ended with the block above, so by the time the last task counts down every
            // connection has been returned.
            std::lock_guard lock(mutex);
            if (seen) {
              most = std::max(most, *seen);
            } else {
              failure = seen.error();
            }
          }
          // After the lock is released: the waiter may end the frame that holds it.
          done.CountDown();
        },
        asio::detached);
  }
  co_await done.Wait();
  if (failure) co_return Fail(*failure);
  co_return most;
}

// Ten tasks on a limit of 3 must peak at exactly 3. A limit of 0 means none, so twenty tasks open
// twenty connections.
TEST_F(PoolTest, OpensOnDemandUpToMaxOpenKeepsTwoFreeAndClosesEverything) {
  struct Case {
    int max_open;
    int tasks;
    int64_t want_most;
  };
  for (const Case c : {Case{3, 10, 3}, Case{0, 20, 20}}) {
    SCOPED_TRACE(c.max_open);
    Pool::Counts after_tasks;
    int64_t at_server_after_tasks = -1;
    auto most =
        RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<int64_t>> {
          Pool pool(executor, NativeAccount(db_), c.max_open);
          // Passing the expected peak as `together` makes it certain to be reached: the first
          // tasks wait until that many hold a connection.
          auto result = co_await BusyTasks(executor, pool, c.tasks, c.want_most);
          // Once the work is done only two connections stay, also at the server.
          after_tasks = pool.counts();
          // Asked while the pool is still open, so the sessions counted are those it keeps on
          // purpose and not ones Close has yet to end.
          at_server_after_tasks = OpenAtServer(kMaxIdleConnections);
          co_await pool.Close();
          co_return result;
        });
    ASSERT_THAT(most, platform::testing::IsOk());
    EXPECT_EQ(*most, c.want_most);
    EXPECT_EQ(after_tasks.open, kMaxIdleConnections);
    EXPECT_EQ(after_tasks.free, kMaxIdleConnections);
    EXPECT_EQ(at_server_after_tasks, kMaxIdleConnections);
    EXPECT_EQ(OpenAtServer(0), 0);
  }
}

TEST_F(PoolTest, ReusesAFreeConnectionButNotABrokenOne) {
  struct Ids {
    int64_t first, reused, after_kill;
    int open;
  };
  auto ids = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<Ids>> {
    Pool pool(executor, NativeAccount(db_));
    // The lease ends with each call, so the next call finds the connection free again.
    auto id = [&]() -> asio::awaitable<Result<int64_t>> {
      auto lease = co_await pool.Acquire();
      if (!lease) co_return Fail(lease.error());
      co_return co_await (*lease)->QueryInt64("SELECT CONNECTION_ID()");
    };
    Ids out{};
    // A failed query becomes -1, which the checks for an id above 0 reject.
    out.first = (co_await id()).value_or(-1);
    out.reused = (co_await id()).value_or(-1);
    {
      auto lease = co_await pool.Acquire();
      if (!lease) co_return Fail(lease.error());
      // Kills the session while it is on loan. The ping has to fail, and the connection that then
      // goes back is broken, so the next call must get a new one.
      Admin("KILL " + std::to_string(out.reused));
      EXPECT_FALSE(co_await (*lease)->Ping());
    }
    out.after_kill = (co_await id()).value_or(-1);
    // The broken connection has left the count: what remains is the one that replaced it.
    out.open = pool.counts().open;
    co_await pool.Close();
    co_return out;
  });
  ASSERT_THAT(ids, platform::testing::IsOk());
  EXPECT_GT(ids->first, 0);
  EXPECT_EQ(ids->reused, ids->first);
  EXPECT_GT(ids->after_kill, 0);
  EXPECT_NE(ids->after_kill, ids->first);
  EXPECT_EQ(ids->open, 1);
  EXPECT_EQ(OpenAtServer(0), 0);
}

TEST_F(PoolTest, PingOpensTheFirstConnectionOrReportsTheLoginError) {
  auto pinged = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<int>> {
    Pool pool(executor, NativeAccount(db_));
    auto ping = co_await pool.Ping();
    // Read before Close, which would bring it down to 0. The login counts are read after it, as
    // they are totals.
    const int open = pool.counts().open;
    co_await pool.Close();
    EXPECT_EQ(pool.counts().logins_made, 1);
    EXPECT_EQ(pool.counts().logins_refused, 0);
    if (!ping) co_return Fail(ping.error());
    co_return open;
  });
  ASSERT_THAT(pinged, platform::testing::IsOk());
  EXPECT_EQ(*pinged, 1);

  // The server is reachable and refuses the login itself, so the error to expect is its own 1045
  // and not a connection failure.
  Settings wrong = NativeAccount(db_);
  wrong.password += "x";
  auto refused = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<void>> {
    Pool pool(executor, wrong);
    auto ping = co_await pool.Ping();
    // A refused login must give its place back, or it would count as an open connection.
    EXPECT_EQ(pool.counts().open, 0);
    co_await pool.Close();
    EXPECT_EQ(pool.counts().logins_made, 0);
    EXPECT_EQ(pool.counts().logins_refused, 1);
    co_return ping;
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("Error 1045: Access denied"));
}

TEST_F(PoolTest, CloseFailsWaitersAndClosesLentConnectionsWhenReturned) {
  struct Seen {
    Result<void> waiter = Result<void>{};
    Result<void> later = Result<void>{};
    int64_t open_while_lent = 0;
  };
  auto seen = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Seen> {
    Seen out;
    Pool pool(executor, NativeAccount(db_), /*max_open=*/1);
    auto lease = co_await pool.Acquire();
    EXPECT_TRUE(lease.has_value());
    auto waited = std::make_shared<OneShot<bool>>();
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto second = co_await pool.Acquire();  // waits: max_open is reached
          out.waiter = second ? Result<void>{} : Fail(second.error());
          waited->Set(true);
        },
        asio::detached);
    // Gives the second Acquire time to join the queue, so that Close meets a real waiter and not a
    // request that has yet to arrive.
    asio::steady_timer pause(executor, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    // Close returns although a connection is still lent out. That one stays open at the server
    // until its lease ends, which the count of 1 below shows.
    co_await pool.Close();
    // The waiter writes to `out` and uses the pool, both in this coroutine's frame, so it has to
    // finish before the frame goes.
    co_await waited->Wait();
    auto later = co_await pool.Acquire();
    out.later = later ? Result<void>{} : Fail(later.error());
    out.open_while_lent = OpenAtServer(1);
    { Pool::Lease returned = std::move(*lease); }
    co_return out;
  });
  ASSERT_FALSE(seen.waiter.has_value());
  EXPECT_EQ(seen.waiter.error().message(), "connection pool is closed");
  ASSERT_FALSE(seen.later.has_value());
  EXPECT_EQ(seen.later.error().message(), "connection pool is closed");
  EXPECT_EQ(seen.open_while_lent, 1);
  EXPECT_EQ(OpenAtServer(0), 0);
}

TEST_F(PoolTest, AReturnedConnectionGoesToTheOldestWaiterNotToANewcomer) {
  // With one connection, a waiter queues; the holder then returns the
  // connection and at once asks again, before the waiter could run. The
  // waiter must get it, and the newcomer wait its turn.
  struct Seen {
    std::vector<std::string> order;
    int64_t waiter_id = -1, holder_id = -1, newcomer_id = -1;
  };
  auto seen = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<Seen>> {
    Seen out;
    std::mutex mutex;
    const auto note = [&](const char* who) {
      std::lock_guard lock(mutex);
      out.order.emplace_back(who);
    };
    Pool pool(executor, NativeAccount(db_), /*max_open=*/1);
    auto lease = co_await pool.Acquire();
    if (!lease) co_return Fail(lease.error());
    out.holder_id = (co_await (*lease)->QueryInt64("SELECT CONNECTION_ID()")).value_or(-2);
    auto waited = std::make_shared<OneShot<bool>>();
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto mine = co_await pool.Acquire();
          // Noted as soon as Acquire returns, before the query, so the list shows the order in
          // which the connection was granted.
          note("waiter");
          if (mine)
            out.waiter_id = (co_await (*mine)->QueryInt64("SELECT CONNECTION_ID()")).value_or(-2);
          waited->Set(true);
        },
        asio::detached);
    asio::steady_timer pause(executor, 100ms);  // the waiter queues meanwhile
    co_await pause.async_wait(asio::use_awaitable);
    { Pool::Lease returned = std::move(*lease); }
    {
      // Nothing is awaited between the return of the lease and this call, so the newcomer asks as
      // early as it can. A pool that simply marked the connection free would give it to the
      // newcomer.
      auto again = co_await pool.Acquire();
      note("newcomer");
      if (again) {
        out.newcomer_id = (co_await (*again)->QueryInt64("SELECT CONNECTION_ID()")).value_or(-2);
      }
    }
    // Has to come before Close and the end of the frame, since the waiter still refers to the pool
    // and to `out`.
    co_await waited->Wait();
    co_await pool.Close();
    co_return out;
  });
  ASSERT_THAT(seen, platform::testing::IsOk());
  EXPECT_THAT(seen->order, ::testing::ElementsAre("waiter", "newcomer"));
  // With one connection in the pool both later ids must equal the holder's; a different one would
  // mean a new login instead of a hand-over.
  EXPECT_EQ(seen->waiter_id, seen->holder_id);
  EXPECT_EQ(seen->newcomer_id, seen->holder_id);
  EXPECT_EQ(OpenAtServer(0), 0);
}

// Descriptors this process holds open.
int OpenDescriptors() {
  // Listing the directory opens a descriptor too, which adds one to each count. Two results are
  // therefore comparable, but neither is an exact total.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator{}));
}

TEST_F(PoolTest, LeavesNoDescriptorBehind) {
  // Healthy connections and one killed by the server mid-use: each socket,
  // and whatever watches it, is gone once the pool is closed.
  const auto run = [&] {
    return RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<void>> {
      Pool pool(executor, NativeAccount(db_));
      // Four tasks that wait for one another force four connections open at once, so the check
      // covers several sockets and also those the pool closes as surplus.
      auto busy = co_await BusyTasks(executor, pool, 4, 4);
      if (!busy) co_return Fail(busy.error());
      {
        auto lease = co_await pool.Acquire();
        if (!lease) co_return Fail(lease.error());
        auto id = co_await (*lease)->QueryInt64("SELECT CONNECTION_ID()");
        if (!id) co_return Fail(id.error());
        Admin("KILL " + std::to_string(*id));
        EXPECT_FALSE(co_await (*lease)->Ping());
      }
      co_await pool.Close();
      co_return Result<void>{};
    });
  };
  ASSERT_TRUE(run().has_value());  // the connector's own first-use set-up
  // Taken after one complete run, so descriptors opened once for the whole process are part of the
  // baseline and are not mistaken for a leak.
  const int before = OpenDescriptors();
  auto done = run();
  ASSERT_THAT(done, platform::testing::IsOk());
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(OpenAtServer(0), 0);
}

TEST_F(PoolTest, CapsLoginsInFlight) {
  // Logins to a server that never greets each last the connect timeout, so
  // with a cap of 2 the server never sees more than 2 at once.
  FakeServer silent(FakeServer::Script::kSilent);
  Settings settings = NativeAccount();
  settings.port = silent.port();
  // Short, because six logins with two at a time take three rounds: about 600 ms in total.
  settings.connect_timeout = 200ms;
  auto failures = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<int> {
    // Without a limit on open connections, the cap on handshakes is what holds the logins back.
    Pool pool(executor, settings, /*max_open=*/0, /*max_handshakes=*/2);
    std::mutex mutex;
    int failed = 0;
    Latch done(6);
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            auto lease = co_await pool.Acquire();
            {
              std::lock_guard lock(mutex);
              // Counts a login only if it failed by its own timeout. Another error, or a success,
              // would leave the total below 6.
              if (!lease && lease.error().message().ends_with("timed out after 200ms") &&
                  lease.error().code() == ErrorCode::kTimedOut) {
                ++failed;
              }
            }
            // Counted down after the lock is released, because the waiting coroutine may then
            // return and destroy the mutex.
            done.CountDown();
          },
          asio::detached);
    }
    co_await done.Wait();
    co_await pool.Close();
    co_return failed;
  });
  EXPECT_EQ(failures, 6);
  // All six reached the server, so waiting for a turn did not use up a login's timeout. A peak of
  // exactly 2 also shows that logins do run side by side.
  EXPECT_EQ(silent.accepted(), 6);
  EXPECT_EQ(silent.most_at_once(), 2);
}

TEST_F(PoolTest, OpensAheadUpToMaxOpenForLaterAcquiresAndCloseWaitsForThoseLoggingIn) {
  struct Seen {
    Pool::Counts right_after{};
    bool both_leased = false;
    Pool::Counts while_leased{};
    int64_t at_server = -1;
  };
  auto seen = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Seen> {
    Seen out;
    Pool pool(executor, NativeAccount(db_), /*max_open=*/2);
    // Asks for 3 with a limit of 2, so one must be dropped.
    pool.OpenAhead(3);
    // Nothing has been awaited since OpenAhead, so the logins are still under way. Such
    // connections already count as open, which is why both numbers are 2.
    out.right_after = pool.counts();
    // Both wait for a login already under way instead of starting their own.
    auto first = co_await pool.Acquire();
    auto second = co_await pool.Acquire();
    out.both_leased = first.has_value() && second.has_value();
    out.while_leased = pool.counts();
    // Both leases are still held here; with the pool's own count of 2 this shows that the two
    // calls to Acquire added no logins.
    out.at_server = OpenAtServer(2);
    co_await pool.Close();
    co_return out;
  });
  EXPECT_EQ(seen.right_after.open, 2) << "never more than max_open";
  EXPECT_EQ(seen.right_after.handshakes, 2);
  EXPECT_TRUE(seen.both_leased);
  EXPECT_EQ(seen.while_leased.open, 2);
  EXPECT_EQ(seen.at_server, 2);
  EXPECT_EQ(OpenAtServer(0), 0);

  // Closed while the logins run: each new connection says goodbye before
  // Close returns.
  auto after_close = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<int> {
    Pool pool(executor, NativeAccount(db_));
    pool.OpenAhead(2);
    // Called before the logins can finish. Close has to wait for them, otherwise the connections
    // would appear after the pool had been emptied.
    co_await pool.Close();
    co_return pool.counts().open;
  });
  EXPECT_EQ(after_close, 0);
  EXPECT_EQ(OpenAtServer(0), 0);
}

TEST_F(PoolTest, ALoginOpenedAheadThatFailsIsLeftToTheAcquireThatNeedsIt) {
  Settings wrong = NativeAccount(db_);
  wrong.password += "x";
  auto acquired = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<int>> {
    Pool pool(executor, wrong, /*max_open=*/1);
    pool.OpenAhead(1);
    // No caller waits for a login opened ahead, so its end can only be seen in the handshake
    // count.
    for (asio::steady_timer poll(executor); pool.counts().handshakes > 0;) {
      poll.expires_after(10ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    // Were its slot still taken, the Acquire below would wait forever.
    if (const int open = pool.counts().open; open != 0) {
      co_await pool.Close();
      co_return open;
    }
    auto lease = co_await pool.Acquire();
    co_await pool.Close();
    // The one opened ahead, and the Acquire's own.
    EXPECT_EQ(pool.counts().logins_refused, 2);
    if (!lease) co_return Fail(lease.error());
    co_return 0;
  });
  ASSERT_FALSE(acquired.has_value())
      << "connections open after the failed login: " << acquired.value_or(-1);
  EXPECT_THAT(acquired.error().message(), HasSubstr("Error 1045: Access denied"));
}

TEST_F(PoolTest, InterruptEndsWorkOnLoanAtOnceAndLeavesFreeConnectionsForClose) {
  struct Seen {
    Result<int64_t> busy = 0;
    std::chrono::steady_clock::duration took{};
    Result<void> later = Result<void>{};
    int64_t at_server_before_close = 0;
  };
  auto seen = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Seen> {
    Seen out;
    Pool pool(executor, NativeAccount(db_));
    auto busy = co_await pool.Acquire();
    {
      auto free = co_await pool.Acquire();  // goes back free
      EXPECT_TRUE(free.has_value());
    }
    EXPECT_TRUE(busy.has_value());
    // A separate thread interrupts while the coroutine waits for its query. The 300 ms let the
    // query reach the server first.
    std::thread interrupter([&pool] {
      std::this_thread::sleep_for(300ms);
      pool.Interrupt();
    });
    const auto start = std::chrono::steady_clock::now();
    out.busy = co_await (*busy)->QueryInt64("SELECT SLEEP(30)");
    out.took = std::chrono::steady_clock::now() - start;
    // The thread uses the pool by reference and has to end before the pool goes.
    interrupter.join();
    EXPECT_TRUE((*busy)->broken());
    { Pool::Lease dropped = std::move(*busy); }
    // Refused although a free connection is there: an interrupted pool lends nothing more and
    // keeps that connection for Close.
    auto later = co_await pool.Acquire();
    out.later = later ? Result<void>{} : Fail(later.error());
    out.at_server_before_close = OpenAtServer(1);
    co_await pool.Close();
    co_return out;
  });
  ASSERT_FALSE(seen.busy.has_value());
  EXPECT_THAT(seen.busy.error().message(), HasSubstr("Error 2013: Lost connection"));
  // Well above the 300 ms before the interrupt and well below the 30 s of the query, so a slow
  // machine passes but an uninterrupted query does not.
  EXPECT_LT(seen.took, 10s) << "the query was not cut short";
  ASSERT_FALSE(seen.later.has_value());
  EXPECT_EQ(seen.later.error().message(), "connection pool is closed");
  EXPECT_EQ(seen.at_server_before_close, 1) << "the free connection stays for Close";
  EXPECT_EQ(OpenAtServer(0), 0);
}

// Waits, without holding a thread, until `done` holds.
template <class Predicate>
asio::awaitable<void> Until(asio::any_io_executor executor, Predicate done) {
  // There is no time limit, so wait only for conditions that the test itself brings about.
  for (asio::steady_timer poll(executor); !done();) {
    poll.expires_after(5ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

TEST_F(PoolTest, PoolsSharingABudgetStayWithinItTogetherAndGiveEverySlotBack) {
  // Three pools that would each open two connections, with two for all.
  auto budget = std::make_shared<ConnectionBudget>(2);
  auto most = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<int64_t>> {
    std::vector<std::unique_ptr<Pool>> pools;
    for (int i = 0; i < 3; ++i) {
      // Held by pointer, so each pool stays at its address while the vector grows and coroutines
      // refer to it.
      pools.push_back(
          std::make_unique<Pool>(executor, NativeAccount(db_), 2, kMaxHandshakes, budget));
    }
    std::mutex mutex;
    Result<int64_t> together = 0;
    Latch done(pools.size());
    for (auto& pool : pools) {
      // Capturing `pool` by reference binds to the vector's element and not to the loop variable,
      // so it stays valid after the loop has moved on.
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            // A `together` of 1 means no task waits for another. A higher value could hang, as the
            // shared budget may leave a pool with one connection or none while the others hold
            // theirs.
            auto seen = co_await BusyTasks(executor, *pool, 4, 1);
            co_await pool->Close();
            {
              std::lock_guard lock(mutex);
              if (!seen) {
                together = Fail(seen.error());
              } else if (together) {
                // Reached only while no pool has failed, so a later success does not overwrite an
                // error.
                together = std::max(*together, *seen);
              }
            }
            done.CountDown();
          },
          asio::detached);
    }
    co_await done.Wait();
    co_return together;
  });
  ASSERT_THAT(most, platform::testing::IsOk());
  // The pools share one schema, so each task's count covers the sessions of all three. It is an
  // upper bound because nothing forces two of them to overlap.
  EXPECT_LE(*most, 2) << "connections at the server at once, all pools together";
  EXPECT_EQ(budget->counts().taken, 0);
  EXPECT_EQ(budget->counts().queued, 0u);
  EXPECT_EQ(OpenAtServer(0), 0);
}

TEST_F(PoolTest, AnIdleConnectionHandsItsSlotToTheOldestPoolThatWaits) {
  // Pool a keeps its connection free after a ping, and stays open; b, then
  // c, wait for the budget's one slot. a's idle connection goes, b gets the
  // slot first, and c once b is closed.
  auto budget = std::make_shared<ConnectionBudget>(1);
  struct Seen {
    std::vector<std::string> order;
    int a_open_while_b_holds = -1;
  };
  auto seen = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<Seen>> {
    Seen out;
    std::mutex mutex;
    Pool a(executor, NativeAccount(db_), 2, kMaxHandshakes, budget);
    // The ping leaves one free connection in a, and that connection holds the budget's only slot.
    if (auto pinged = co_await a.Ping(); !pinged) co_return Fail(pinged.error());
    Pool b(executor, NativeAccount(db_), 2, kMaxHandshakes, budget);
    Pool c(executor, NativeAccount(db_), 2, kMaxHandshakes, budget);
    Latch done(2);
    const auto use = [&](Pool& pool, const char* name) -> asio::awaitable<void> {
      {
        auto lease = co_await pool.Acquire();
        std::lock_guard lock(mutex);
        out.order.push_back(lease ? name : "failed");
        // Taken while b holds the slot: a must have given up its idle connection by then, since
        // the budget has no room for both.
        if (&pool == &b) out.a_open_while_b_holds = a.counts().open;
      }
      // The lease has ended, but a free connection would still occupy the slot; closing the pool
      // is what lets the next one in.
      co_await pool.Close();
      done.CountDown();
    };
    asio::co_spawn(executor, use(b, "b"), asio::detached);
    // c starts once b has been seen in the queue, which fixes the order the test expects.
    co_await Until(executor, [&] { return budget->counts().queued == 1; });
    asio::co_spawn(executor, use(c, "c"), asio::detached);
    co_await done.Wait();
    co_await a.Close();
    co_return out;
  });
  ASSERT_THAT(seen, platform::testing::IsOk());
  EXPECT_THAT(seen->order, ::testing::ElementsAre("b", "c"));
  EXPECT_EQ(seen->a_open_while_b_holds, 0);
  EXPECT_EQ(budget->counts().taken, 0);
  EXPECT_EQ(OpenAtServer(0), 0);
}

TEST_F(PoolTest, APoolInterruptedOrClosedWhileWaitingForTheBudgetLeavesItsQueue) {
  auto budget = std::make_shared<ConnectionBudget>(1);
  struct Seen {
    Result<void> interrupted = Result<void>{};
    Result<void> closed = Result<void>{};
    size_t queued_after = 99;
    bool last_served = false;
  };
  auto seen = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Seen> {
    Seen out;
    // Takes the only slot and keeps it, so the three pools below can do nothing but queue.
    Pool holder(executor, NativeAccount(db_), 1, kMaxHandshakes, budget);
    auto lease = co_await holder.Acquire();
    EXPECT_TRUE(lease.has_value());
    Pool interrupted(executor, NativeAccount(db_), 1, kMaxHandshakes, budget);
    Pool closed(executor, NativeAccount(db_), 1, kMaxHandshakes, budget);
    Pool last(executor, NativeAccount(db_), 1, kMaxHandshakes, budget);
    Latch done(3);
    const auto wait = [&](Pool& pool, Result<void>* into) -> asio::awaitable<void> {
      auto got = co_await pool.Acquire();
      if (into != nullptr) *into = got ? Result<void>{} : Fail(got.error());
      if (&pool == &last) out.last_served = got.has_value();
      done.CountDown();
    };
    asio::co_spawn(executor, wait(interrupted, &out.interrupted), asio::detached);
    asio::co_spawn(executor, wait(closed, &out.closed), asio::detached);
    co_await Until(executor, [&] { return budget->counts().queued == 2; });
    asio::co_spawn(executor, wait(last, nullptr), asio::detached);
    // The last pool joins behind the other two, so it is served only if both of them give up their
    // places.
    co_await Until(executor, [&] { return budget->counts().queued == 3; });
    interrupted.Interrupt();
    co_await closed.Close();
    // Three were queued and two have left. For the first, Interrupt alone must have done it, as
    // its Close comes later.
    out.queued_after = budget->counts().queued;
    { Pool::Lease returned = std::move(*lease); }  // to the one pool left waiting
    // The waiting coroutines write to `out` and use the pools, so all three must finish before the
    // pools are closed and the frame ends.
    co_await done.Wait();
    co_await interrupted.Close();
    co_await last.Close();
    co_await holder.Close();
    co_return out;
  });
  for (const Result<void>* waiter : {&seen.interrupted, &seen.closed}) {
    ASSERT_FALSE(waiter->has_value());
    EXPECT_EQ(waiter->error().message(), "connection pool is closed");
  }
  EXPECT_EQ(seen.queued_after, 1u);
  // The slot went past the places given up: handed to a pool that no longer waits, it would have
  // been lost to the last one.
  EXPECT_TRUE(seen.last_served);
  EXPECT_EQ(budget->counts().taken, 0);
  EXPECT_EQ(OpenAtServer(0), 0);
}

}  // namespace
}  // namespace platform::mysql
