#include "ratelimit/tick_schedule.h"

#include <gtest/gtest.h>

namespace ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NextTick, StaysOnTheGridOfTheStart) {
  const Clock::time_point start{1000s};
  struct Case {
    Clock::duration now_after_start;
    Clock::duration want_after_start;
  };
  const Case cases[] = {
      {0s, 1s},          // the first tick is one interval after the start
      {-5s, 1s},         // a clock read before the start still waits for tick 1
      {1ms, 1s},         // not now + interval
      {1s, 2s},          // fired exactly on time: the next grid point
      {1s + 300ms, 2s},  // a late wake-up does not shift the grid
      {7s + 999ms, 8s},  // ticks missed while busy are dropped, not replayed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "now = start + " << c.now_after_start.count() << "ns");
    EXPECT_EQ(NextTick(start, 1s, start + c.now_after_start), start + c.want_after_start);
  }
}

TEST(NextTick, SaturatesInsteadOfOverflowing) {
  const Clock::time_point start{1000s};
  EXPECT_EQ(NextTick(start, platform::Duration::max(), start), Clock::time_point::max());
}

TEST(PlanRefill, OneTokenPerTickAtMostOneWakePeriodsWorth) {
  const Clock::time_point start{1000s};
  struct Case {
    const char* name;
    platform::Duration interval;
    int64_t paid;
    Clock::duration now_after_start;
    int64_t want_tokens;
    int64_t want_tick;
    Clock::duration want_wake_after_start;
  };
  const Case cases[] = {
      {"first plan at start: nothing owed, wake at tick 1", 1s, 0, 0s, 0, 0, 1s},
      {"on time: one token", 1s, 0, 1s, 1, 1, 2s},
      {"early wake pays nothing", 1s, 1, 1s + 500ms, 0, 1, 2s},
      {"missed ticks are dropped, not replayed", 1s, 1, 7s + 999ms, 1, 7, 8s},
      {"next tick closer than the floor waits the floor", 1s, 1, 1999ms + 500us, 0, 1,
       2000ms + 500us},
      {"1ns: a millisecond's worth each millisecond", 1ns, 0, 1ms, 1'000'000, 1'000'000, 2ms},
      {"1ns: a late wake earns no more than one period", 1ns, 1'000'000, 50ms, 1'000'000,
       50'000'000, 51ms},
      {"100us: ten per wake", 100us, 0, 1ms, 10, 10, 2ms},
      {"999us: a partial interval rounds up", 999us, 0, 2ms, 2, 2, 3ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Refill r = PlanRefill(start, c.interval, c.paid, start + c.now_after_start);
    EXPECT_EQ(r.tokens, c.want_tokens);
    EXPECT_EQ(r.tick, c.want_tick);
    EXPECT_EQ(r.wake, start + c.want_wake_after_start);
  }
}

TEST(PlanRefill, NeverWakesSoonerThanTheFloor) {
  const Clock::time_point start{1000s};
  for (const platform::Duration interval : {platform::Duration{1ns}, platform::Duration{1us},
                                            platform::Duration{999us}, platform::Duration{1ms}}) {
    SCOPED_TRACE(testing::Message() << interval.count() << "ns");
    Clock::time_point now = start;
    int64_t paid = 0;
    int64_t tokens = 0;
    // A second of wake-ups, each taken exactly when planned.
    int wakes = 0;
    while (now <= start + 1s) {
      const Refill r = PlanRefill(start, interval, paid, now);
      ASSERT_GE(r.wake - now, kMinWake);
      tokens += r.tokens;
      paid = r.tick;
      now = r.wake;
      ++wakes;
    }
    EXPECT_LE(wakes, 1002);
    // Every tick of the second is paid for exactly once.
    EXPECT_EQ(tokens, paid);
    EXPECT_GE(paid, 1s / interval - 1);
  }
}

}  // namespace
}  // namespace ratelimit
