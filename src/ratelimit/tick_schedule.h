#pragma once

#include <chrono>

#include "platform/core/duration.h"

namespace ratelimit {

// The first tick strictly after `now` on the grid start + k*interval (k >= 1).
// Deriving every expiry from the start keeps the ticks from drifting under
// load, and jumping to the next grid point drops ticks that were missed while
// the process was busy, so a late timer never delivers a burst of tokens.
// `interval` must be positive; a tick beyond the clock's range saturates.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point start,
                                               platform::Duration interval,
                                               std::chrono::steady_clock::time_point now);

}  // namespace ratelimit
