#include "platform/http/report_gate.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

TEST(ReportGate, ReportsAtMostOncePerIntervalWithTheCountHeldBack) {
  ReportGate gate(1s);
  const ReportGate::Clock::time_point start{100s};
  const struct {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> want;  // nothing: held back
  } steps[] = {
      {0ms, 0},  // the first error is reported at once
      {5ms, {}},    {15ms, {}},
      {999ms, {}},  {1000ms, 3},  // a second after the last report, with the three held back
      {1500ms, {}}, {4000ms, 1},  // a quiet spell does not lose the count
      {5000ms, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(gate.Admit(start + step.at), step.want);
  }
}

}  // namespace
}  // namespace platform::http
