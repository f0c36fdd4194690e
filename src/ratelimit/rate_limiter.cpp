/*
 * Keeps a lock-free count of tokens that callers take and a coroutine tops up. NewRateLimiter
 * checks its arguments, builds a full bucket and spawns RefreshTokens, which asks PlanRefill what
 * is due, offers it through Add and sleeps until the wake time of the plan. Takers and the refill
 * meet in tokens_, and both change it by compare-exchange, so it stays between 0 and size_.
 */
#include "ratelimit/rate_limiter.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "ratelimit/tick_schedule.h"

namespace ratelimit {
namespace {

namespace asio = boost::asio;

// The refill task: it keeps the limiter alive and runs until its context stops
// (for the program, the life of the process).
asio::awaitable<void> RefreshTokens(std::shared_ptr<RateLimiter> limiter,
                                    std::chrono::steady_clock::time_point start) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int64_t paid = 0;
  for (;;) {
    const Refill refill =
        PlanRefill(start, limiter->Interval(), paid, std::chrono::steady_clock::now());
    if (refill.tokens > 0) limiter->Add(refill.tokens);
    // Advances even when Add dropped tokens, so a full bucket builds up no credit; without this
    // step the same ticks would be paid again.
    paid = refill.tick;
    timer.expires_at(refill.wake);
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the context is shutting down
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
    // A failed exchange, spurious ones included, reloads n and the loop tests it again. Of two
    // takers after the last token, the loser reads 0 and gets false.
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool RateLimiter::TryAdd() { return Add(1) == 1; }

int64_t RateLimiter::Add(int64_t count) {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < size_ && count > 0) {
    // With size_ 100, n 97 and count 5, three tokens go in and two are lost.
    const int64_t added = std::min(count, size_ - n);
    if (tokens_.compare_exchange_weak(n, n + added, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return added;
    }
  }
  return 0;
}

platform::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(boost::asio::any_io_executor ex,
                                                              platform::Duration interval,
                                                              int64_t size) {
  if (size <= 0) return platform::Fail(ErrInvalidSize());
  if (interval <= platform::Duration::zero()) return platform::Fail(ErrInvalidInterval());
  // Read before the spawn, so the tick grid is anchored to this call and not to the moment the
  // executor first runs the coroutine.
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<RateLimiter> limiter(new RateLimiter(interval, size));
  asio::co_spawn(ex, RefreshTokens(limiter, start), asio::detached);
  return limiter;
}

}  // namespace ratelimit
