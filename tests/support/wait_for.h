#pragma once

// Waiting on observable state instead of a fixed sleep: a test names what it
// waits for, and a slow machine only makes it wait longer, never fail.

#include <chrono>
#include <thread>

namespace support {

// Calls `done` until it returns true or `timeout` has passed, pausing briefly
// between calls; returns its last answer. Use it as
//   ASSERT_TRUE(support::WaitFor([&] { return Sessions() == 1; }, 10s));
// `done` runs on the calling thread and may be called many times.
template <class Predicate>
[[nodiscard]] bool WaitFor(
    Predicate done, std::chrono::steady_clock::duration timeout,
    std::chrono::steady_clock::duration pause = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace support
