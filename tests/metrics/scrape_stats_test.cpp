/*
 * Checks how the result of a scrape's own count, taken together with its time limit, is sorted
 * into counted, timed out or failed, and that count durations are stored by key only after they
 * are asked for.
 */
#include "metrics/scrape_stats.h"

#include <gtest/gtest.h>

#include <chrono>

namespace metrics {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::ErrorCode;

// A count this scrape made ends in one outcome; only a count under a time
// limit can be the limit's.
TEST(OwnCountOutcome, TellsTheTimeLimitFromOtherFailures) {
  struct Case {
    const char* name;
    platform::Result<int64_t> count;
    // 0s means no limit: the same lock wait error 1205 is kTimedOut under 1s but kFailed under 0s.
    platform::Duration timeout;
    CountOutcome want;
  };
  // Server errors are built with the default kUnknown, so only their message can tell a limit that
  // struck from a dropped table; the client deadline carries kTimedOut instead.
  const auto failed = [](std::string message, ErrorCode code = ErrorCode::kUnknown) {
    return platform::Result<int64_t>(std::unexpected(Error(std::move(message), code)));
  };
  const Case cases[] = {
      {"counted", 7, 1s, CountOutcome::kCounted},
      {"counted without a limit", 0, 0s, CountOutcome::kCounted},
      {"client deadline",
       failed("failed to query row count for table t: no answer within 1.2s", ErrorCode::kTimedOut),
       1s, CountOutcome::kTimedOut},
      {"max_statement_time",
       failed("failed to query row count for table t: Error 1969: Query execution was "
              "interrupted (max_statement_time exceeded)"),
       1s, CountOutcome::kTimedOut},
      {"max_execution_time",
       failed("failed to query row count for table t: Error 3024: Query execution was "
              "interrupted, maximum statement execution time exceeded"),
       1s, CountOutcome::kTimedOut},
      {"lock wait under the limit",
       failed("failed to query row count for table t: Error 1205: Lock wait timeout exceeded"), 1s,
       CountOutcome::kTimedOut},
      {"lock wait without a limit",
       failed("failed to query row count for table t: Error 1205: Lock wait timeout exceeded"), 0s,
       CountOutcome::kFailed},
      {"table dropped",
       failed("failed to query row count for table t: Error 1146: Table 'd.t' doesn't exist"), 1s,
       CountOutcome::kFailed},
      {"stopping",
       failed("failed to query row count for table t: the exporter is stopping",
              ErrorCode::kClosed),
       1s, CountOutcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OwnCountOutcome(c.count, c.timeout), c.want);
  }
}

TEST(ScrapeStats, KeepsDurationsOnlyWhileAsked) {
  ScrapeStats stats;
  stats.CountTook("k", 5ms);
  // The 5ms reported before KeepDurations(true) was discarded, so the key has no value rather than
  // a zero.
  EXPECT_FALSE(stats.LastCountTook("k").has_value());
  stats.KeepDurations(true);
  stats.CountTook("k", 5ms);
  stats.CountTook("k", 7ms);
  // A later duration for the same key replaces the earlier one: 7ms, not the first 5ms or their
  // sum of 12ms.
  EXPECT_EQ(stats.LastCountTook("k"), platform::Duration(7ms));
}

}  // namespace
}  // namespace metrics
