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

}  // namespace
}  // namespace ratelimit
