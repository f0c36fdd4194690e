#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>

#include "platform/core/duration.h"
#include "platform/core/error.h"

namespace ratelimit {

// The fixed errors of the limiter.
const platform::Error& ErrRateLimited();      // "rate limited": no token on hand
const platform::Error& ErrInvalidSize();      // "limit must be greater than zero"
const platform::Error& ErrInvalidInterval();  // "invalid limit"

// A token bucket shared by every request of the process. It starts full and a
// timer adds one token per interval, up to the size (for intervals below a
// millisecond, the tokens of each millisecond at once). Taking and adding are a
// compare-exchange on one counter: they never block, and each token admits
// exactly one caller however many compete for it.
class RateLimiter {
 public:
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token without waiting; false when the bucket is empty.
  [[nodiscard]] bool TryTake();

  // Offers one token without waiting; false (token dropped) when full.
  bool TryAdd();
  // Offers `count` tokens without waiting; returns how many fitted.
  int64_t Add(int64_t count);

  // Tokens on hand, between 0 and Size(); a snapshot under concurrency.
  int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }
  int64_t Size() const { return size_; }
  platform::Duration Interval() const { return interval_; }

 private:
  friend platform::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(boost::asio::any_io_executor,
                                                                       platform::Duration, int64_t);
  RateLimiter(platform::Duration interval, int64_t size);

  const platform::Duration interval_;
  const int64_t size_;
  std::atomic<int64_t> tokens_;
};

// Builds a full bucket of `size` tokens and starts its refill on `ex`: one
// token offered at each whole multiple of `interval` after this call, for as
// long as the executor's context runs. The size is checked before the interval.
[[nodiscard]] platform::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(
    boost::asio::any_io_executor ex, platform::Duration interval, int64_t size);

}  // namespace ratelimit
