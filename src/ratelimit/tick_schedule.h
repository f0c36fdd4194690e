#pragma once

#include <chrono>
#include <cstdint>

#include "platform/core/duration.h"

namespace ratelimit {

// The first tick strictly after `now` on the grid start + k*interval (k >= 1).
// Deriving every expiry from the start keeps the ticks from drifting under
// load. `interval` must be positive; a tick beyond the clock's range saturates.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point start,
                                               platform::Duration interval,
                                               std::chrono::steady_clock::time_point now);

// The refill task never wakes more often than this, whatever the interval.
inline constexpr std::chrono::milliseconds kMinWake{1};

// One wake-up of the refill task.
struct Refill {
  int64_t tokens;  // tokens owed now, to be offered to the bucket
  int64_t tick;    // the last grid tick paid for, to pass to the next call
  std::chrono::steady_clock::time_point wake;  // when to wake next
};

// What a wake-up at `now` owes when every tick up to `paid` has been paid for:
// one token per grid tick passed since then, but no more than one wake-up
// period (kMinWake, or one interval when that is longer) earns, so ticks
// missed while the process was busy are dropped rather than delivered as a
// burst. The next wake is the next grid tick, or kMinWake from now when the
// interval is shorter than that: a nanosecond interval costs a thousand
// wake-ups a second, not a busy core. `interval` must be positive.
Refill PlanRefill(std::chrono::steady_clock::time_point start, platform::Duration interval,
                  int64_t paid, std::chrono::steady_clock::time_point now);

}  // namespace ratelimit
