/*
 * Works out, on a grid of ticks counted from a fixed start, when the next tick falls and how many
 * tokens a wake-up owes. Nothing is remembered here: the caller passes the returned tick back as
 * `paid` on its next call.
 */
#include "ratelimit/tick_schedule.h"

#include <algorithm>
#include <limits>

namespace ratelimit {

using Clock = std::chrono::steady_clock;

Clock::time_point NextTick(Clock::time_point start, platform::Duration interval,
                           Clock::time_point now) {
  const auto step = std::chrono::duration_cast<Clock::duration>(interval).count();
  const auto elapsed = now > start ? (now - start).count() : 0;
  const auto k = elapsed / step + 1;
  const auto room = (Clock::time_point::max() - start).count();
  // Compares by division, because k * step could overflow before the product was tested.
  if (k > room / step) return Clock::time_point::max();
  return start + Clock::duration(k * step);
}

Refill PlanRefill(Clock::time_point start, platform::Duration interval, int64_t paid,
                  Clock::time_point now) {
  const int64_t step = std::chrono::duration_cast<Clock::duration>(interval).count();
  const int64_t min_wake = std::chrono::duration_cast<Clock::duration>(kMinWake).count();
  const int64_t elapsed = now > start ? (now - start).count() : 0;
  const int64_t passed = elapsed / step;  // grid ticks up to now
  // Rounded up: an interval of 300 microseconds allows 4 tokens a wake-up, one of 5 milliseconds
  // allows 1.
  const int64_t per_wake = std::max<int64_t>(1, (min_wake + step - 1) / step);
  const int64_t owed = passed > paid ? std::min(passed - paid, per_wake) : 0;
  const Clock::time_point earliest =
      now < Clock::time_point::max() - kMinWake ? now + kMinWake : Clock::time_point::max();
  // The tick moves past capped ticks too, which is what drops them: paid 3, passed 10 and a cap of
  // 1 give one token and tick 10.
  return {.tokens = owed,
          .tick = std::max(paid, passed),
          .wake = std::max(NextTick(start, interval, now), earliest)};
}

}  // namespace ratelimit
