#pragma once

#include <chrono>
#include <functional>

namespace metrics {

// The monotonic time the collector reads: when a count was made and how old
// a count served from memory is. Handed in rather than read from the system,
// so that a test moves time on instead of sleeping.
using SteadyTime = std::chrono::steady_clock::time_point;
using Clock = std::function<SteadyTime()>;

// The system's monotonic clock.
inline Clock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace metrics
