#include "ratelimit/tick_schedule.h"

#include <limits>

namespace ratelimit {

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point start,
                                               platform::Duration interval,
                                               std::chrono::steady_clock::time_point now) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(interval).count();
  const auto elapsed = now > start ? (now - start).count() : 0;
  const auto k = elapsed / step + 1;
  const auto room = (Clock::time_point::max() - start).count();
  if (k > room / step) return Clock::time_point::max();
  return start + Clock::duration(k * step);
}

}  // namespace ratelimit
