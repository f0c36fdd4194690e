/*
 * Lowers the soft descriptor limit of the test process and checks that RaiseOpenFileLimit lifts it
 * back to the hard limit.
 */
#include "platform/mysql/open_file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "support/result_matchers.h"

namespace platform::mysql {
namespace {

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // A soft limit above the hard one is refused, so a small hard limit skips the lowering.
  if (before.rlim_max > 64) {
    rlimit lowered{64, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  auto raised = RaiseOpenFileLimit();
  ASSERT_THAT(raised, platform::testing::IsOk());
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace platform::mysql
