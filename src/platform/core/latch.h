#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "platform/core/one_shot.h"

namespace platform {

// Lets one coroutine wait, without blocking a thread, until a fixed number of
// pieces of work, on any threads, have each counted down once. The count must
// cover every piece before the first one can finish.
class Latch {
 public:
  explicit Latch(size_t count) : left_(count) {
    if (count == 0) done_.Set(true);
  }

  // The last count down releases the waiter.
  void CountDown() {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.Set(true);
  }

  // Await at most once.
  boost::asio::awaitable<void> Wait() { co_await done_.Wait(); }

 private:
  std::atomic<size_t> left_;
  OneShot<bool> done_;
};

}  // namespace platform
