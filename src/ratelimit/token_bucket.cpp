/*
 * Hands out tokens from an atomic counter and puts one back at each timer expiry. NewRateLimiter
 * validates, fills the bucket and spawns RefreshTokens, which loops over NextTick, a timer wait
 * and TryAdd. TryTake and TryAdd share the same retry pattern on tokens_, so neither needs a lock.
 */
#include "ratelimit/token_bucket.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ratelimit/tick_schedule.h"

namespace ratelimit {
namespace {

namespace asio = boost::asio;

// The refill task: it keeps the limiter alive and runs until its context stops
// (for the program, the life of the process).
asio::awaitable<void> RefreshTokens(std::shared_ptr<RateLimiter> limiter,
                                    std::chrono::steady_clock::time_point start) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // NextTick lies strictly after now, so a late wake-up skips the ticks it missed: with a 100 ms
    // interval, a timer due at 100 that runs at 250 adds one token and waits for 300, and the tick
    // at 200 is dropped.
    timer.expires_at(NextTick(start, limiter->Interval(), std::chrono::steady_clock::now()));
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the context is shutting down
    // The result is ignored on purpose: false means the bucket was full and the token is dropped.
    limiter->TryAdd();
  }
}

}  // namespace

const platform::Error& ErrRateLimited() {
  static const platform::Error err("rate limited");
  return err;
}

const platform::Error& ErrInvalidSize() {
  static const platform::Error err("limit must be greater than zero");
  return err;
}

const platform::Error& ErrInvalidInterval() {
  static const platform::Error err("invalid limit");
  return err;
}

RateLimiter::RateLimiter(platform::Duration interval, int64_t size)
    : interval_(interval), size_(size), tokens_(size) {}

bool RateLimiter::TryTake() {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool RateLimiter::TryAdd() {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < size_) {
    // The exchange succeeds only while the count still equals the n tested against size_, so
    // concurrent adders cannot push it past the limit.
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

platform::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(boost::asio::any_io_executor ex,
                                                              platform::Duration interval,
                                                              int64_t size) {
  if (size <= 0) return platform::Fail(ErrInvalidSize());
  // NextTick needs a positive interval, and the coroutine does not check it again.
  if (interval <= platform::Duration::zero()) return platform::Fail(ErrInvalidInterval());
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<RateLimiter> limiter(new RateLimiter(interval, size));
  // Refills start once the executor's context runs; until then callers share the initial size
  // tokens.
  asio::co_spawn(ex, RefreshTokens(limiter, start), asio::detached);
  return limiter;
}

}  // namespace ratelimit
