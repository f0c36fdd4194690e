// Logins refused at the server's or the account's connection limit: the work
// waits for a connection the pool already holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <string>

#include "own_server.h"
#include "platform/core/latch.h"
#include "platform/mysql/pool.h"
#include "support/result_matchers.h"
#include "test_server.h"

namespace platform::mysql {
namespace {

namespace asio = boost::asio;
using platform::testing::HasError;
using ::testing::HasSubstr;
using testing::OwnServer;
using testing::RunCoroutine;

// Well above both limits tested below, 10 for the server and 5 for the account, so most tasks
// cannot have a connection of their own and have to share.
constexpr int kTasks = 60;

// Runs kTasks queries of 50 ms at once on one pool without a cap; returns how
// many succeeded, and the first error.
std::pair<int, std::string> RunAtOnce(const Settings& settings) {
  return RunCoroutine(
      [&](asio::any_io_executor executor) -> asio::awaitable<std::pair<int, std::string>> {
        Pool pool(executor, settings);
        // The detached tasks share ownership of the counters and the latch. The pool is captured
        // by reference instead, so this coroutine has to outwait them.
        auto succeeded = std::make_shared<std::atomic<int>>(0);
        auto first_error = std::make_shared<std::string>();
        auto mutex = std::make_shared<std::mutex>();
        auto all_done = std::make_shared<Latch>(kTasks);
        for (int i = 0; i < kTasks; ++i) {
          asio::co_spawn(
              executor,
              [&pool, succeeded, first_error, mutex, all_done]() -> asio::awaitable<void> {
                auto lease = co_await pool.Acquire();
                Result<int64_t> value =
                    lease ? co_await (*lease)->QueryInt64("SELECT SLEEP(0.05) + 1")
                          : Result<int64_t>(Fail(lease.error()));
                // SLEEP() returns 0 when it runs its full time, so the expected value is 0 + 1 =
                // 1. An interrupted sleep returns 1, makes 2 and counts as a wrong value.
                if (value && *value == 1) {
                  ++*succeeded;
                } else {
                  std::lock_guard lock(*mutex);
                  if (first_error->empty())
                    first_error->assign(value ? "wrong value" : value.error().message());
                }
                // Reached after a failure as well as a success. A task that skipped it would leave
                // Wait() below hanging.
                all_done->CountDown();
              },
              asio::detached);
        }
        co_await all_done->Wait();
        co_await pool.Close();
        co_return std::pair{succeeded->load(), *first_error};
      });
}

TEST(ConnectionLimitTest, TheServersLimitSharesTheConnectionsAlreadyOpen) {
  OwnServer server({"--max-connections=10"});
  Settings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  settings.user = server.user();
  settings.password = server.password();
  auto [succeeded, error] = RunAtOnce(settings);
  // In the status check below, sizeof counts the literal's terminating null, so substr() skips the
  // variable's name and the one separator after it, leaving the number for stoll.
  EXPECT_EQ(succeeded, kTasks) << error;
  // Logins were refused on the way (1040), and none was let past the limit.
  EXPECT_GT(std::stoll(server.Admin("SHOW GLOBAL STATUS LIKE 'Connection_errors_max_connections'")
                           .substr(sizeof "Connection_errors_max_connections")),
            0);
}

class AccountLimitTest : public testing::ServerTest {};

TEST_F(AccountLimitTest, TheAccountsLimitSharesTheConnectionsAlreadyOpen) {
  const std::string user = UniqueName("tablerow_limited");
  Admin("DROP USER IF EXISTS '" + user + "'@'%'; CREATE USER '" + user +
        "'@'%' IDENTIFIED BY 'limited' WITH MAX_USER_CONNECTIONS 5");
  Settings settings = NativeAccount();
  settings.user = user;
  settings.password = "limited";
  auto [succeeded, error] = RunAtOnce(settings);
  EXPECT_EQ(succeeded, kTasks) << error;

  // A pool with no connection to share reports the refusal as it is.
  Admin("ALTER USER '" + user + "'@'%' WITH MAX_USER_CONNECTIONS 1");
  // Two pools log in to one account that now allows a single connection. The first takes it, and
  // the second has none of its own to wait for, so it must return the refusal.
  auto refused = RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<void>> {
    Pool holder(executor, settings);
    Pool other(executor, settings);
    Result<void> outcome;
    // `held` stays in scope through the else branch, so the first lease is still out while the
    // second pool tries. If both succeed, `outcome` stays a success and the check below fails.
    if (auto held = co_await holder.Acquire(); !held) {
      outcome = Fail(held.error());
    } else if (auto second = co_await other.Acquire(); !second) {
      outcome = Fail(second.error());
    }
    co_await other.Close();
    co_await holder.Close();
    co_return outcome;
  });
  EXPECT_THAT(refused, HasError(HasSubstr("Error 1226")));
  Admin("DROP USER '" + user + "'@'%'");
}

}  // namespace
}  // namespace platform::mysql
