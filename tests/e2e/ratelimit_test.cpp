// The token bucket in front of the metrics route, over the real binary.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_harness.h"

namespace e2e {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every admitted scrape reads the collector's settings file and, with the
// file absent, prints one line about it on standard output; a refused one
// must not get that far. The count is only truthful without the file.
constexpr std::string_view kScrapeTrace = "Error loading config";

bool NoCollectorSettings() { return !std::filesystem::exists(kCollectorSettingsPath); }
constexpr std::string_view kSettingsPresent =
    "exists on this machine; these tests count the scrapes that read it and need it absent";

struct Tally {
  int admitted = 0;
  int refused = 0;
  int other = 0;
};

Tally Count(const std::vector<Reply>& replies) {
  Tally t;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++t.admitted;
    } else if (r.status == 429) {
      ++t.refused;
      EXPECT_EQ(r.Header("content-type"), "text/html");
      EXPECT_EQ(r.body, "rate limited");
    } else {
      ++t.other;
    }
  }
  return t;
}

// The scrapes that reached the collector, counted once the process has ended
// and its output is complete.
void ExpectScrapes(const std::string& out, int admitted) {
  EXPECT_EQ(CountLines(out, kScrapeTrace), admitted) << out;
  EXPECT_THAT(out, EndsWith("\nShutting down server..."));
}

TEST(RateLimit, FullBucketAdmitsItsSizeAndRefusesTheRestOfABurst) {
  ASSERT_TRUE(NoCollectorSettings()) << kCollectorSettingsPath << " " << kSettingsPresent;
  Service service(ServiceOptions().Args(
      {"--use_ratelimit", "--rate_limit_size", "3", "--rate_limit_interval", "10s"}));
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();

  const Tally burst = Count(Burst(service.port(), "/metrics", 24));
  EXPECT_EQ(burst.admitted, 3);
  EXPECT_EQ(burst.refused, 21);
  EXPECT_EQ(burst.other, 0);

  // With the bucket empty only the metrics route is refused.
  for (const char* path : {"/healthz", "/", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(service.port(), path).status, 200);
  }
  const Reply refused = Get(service.port(), "/metrics");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("content-length"), "12");

  ASSERT_EQ(service.Stop().code, 0);
  ExpectScrapes(service.process().Stdout(), 3);
  const std::string log = service.LogFile();
  EXPECT_THAT(LineContaining(log, "ratelimit middleware init"),
              AllOf(StartsWith("[INFO]"), EndsWith(" ratelimit middleware init")))
      << log;
  EXPECT_THAT(LineContaining(log, "ratelimit middleware init rateLimitInterval"),
              AllOf(StartsWith("[DEBUG]"),
                    EndsWith("ratelimit middleware init rateLimitInterval: 10s, rateLimitSize: 3")))
      << log;
  EXPECT_THAT(log, Not(HasSubstr("rate limited")));
}

// Ticks come one interval apart from the limiter's start; a burst taken
// between the first and the second tick finds exactly one token.
TEST(RateLimit, OneTokenComesBackPerTick) {
  ASSERT_TRUE(NoCollectorSettings()) << kCollectorSettingsPath << " " << kSettingsPresent;
  Service service(ServiceOptions().Args(
      {"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "2s"}));
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  const auto ready = std::chrono::steady_clock::now();

  const Tally first = Count(Burst(service.port(), "/metrics", 10));
  EXPECT_EQ(first.admitted, 1);
  EXPECT_EQ(first.refused, 9);

  // The limiter started before the server answered, so 2.5 s after that
  // answer the first tick has come and the second has not.
  std::this_thread::sleep_until(ready + 2500ms);
  const Tally second = Count(Burst(service.port(), "/metrics", 10));
  EXPECT_EQ(second.admitted, 1);
  EXPECT_EQ(second.refused, 9);

  ASSERT_EQ(service.Stop().code, 0);
  ExpectScrapes(service.process().Stdout(), 2);
}

// Without a usable limiter nothing is ever refused.
TEST(RateLimit, NoLimiterNeverRefuses) {
  ASSERT_TRUE(NoCollectorSettings()) << kCollectorSettingsPath << " " << kSettingsPresent;
  const struct {
    std::vector<std::string> args;
    const char* logged;  // the one log line about the limiter, or nullptr for none
  } cases[] = {
      {{"--use_ratelimit", "--rate_limit_size", "0"},
       "ratelimit middleware init error: limit must be greater than zero"},
      {{"--use_ratelimit", "--rate_limit_size", "0", "--rate_limit_interval", "0s"},
       "ratelimit middleware init error: limit must be greater than zero"},
      {{"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "0s"},
       "ratelimit middleware init error: invalid limit"},
      {{"--rate_limit_size", "1", "--rate_limit_interval", "1h"}, nullptr},
      {{"--no-use_ratelimit", "--rate_limit_size", "1"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Service service(ServiceOptions().Args(c.args));
    ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
    const Tally burst = Count(Burst(service.port(), "/metrics", 12));
    EXPECT_EQ(burst.admitted, 12);

    ASSERT_EQ(service.Stop().code, 0);
    ExpectScrapes(service.process().Stdout(), 12);
    const std::string log = service.LogFile();
    if (c.logged) {
      EXPECT_THAT(LineContaining(log, "ratelimit middleware"),
                  AllOf(StartsWith("[ERROR]"), EndsWith(c.logged)))
          << log;
      EXPECT_EQ(CountLines(log, "ratelimit middleware"), 1) << log;
    } else {
      EXPECT_EQ(CountLines(log, "ratelimit middleware"), 0) << log;
    }
    // The log stage has run, so the error line went to the file only.
    EXPECT_THAT(service.process().Stderr(), Not(HasSubstr("ratelimit")));
  }
}

// Processor time (user and system) the process has used so far.
std::chrono::nanoseconds CpuTime(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')': state is field 3,
  // utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  return std::chrono::nanoseconds(ticks * 1'000'000'000LL / ::sysconf(_SC_CLK_TCK));
}

TEST(RateLimit, ANanosecondIntervalNeitherSpinsNorStopsRefilling) {
  ASSERT_TRUE(NoCollectorSettings()) << kCollectorSettingsPath << " " << kSettingsPresent;
  Service service(ServiceOptions().Args(
      {"--use_ratelimit", "--rate_limit_size", "2", "--rate_limit_interval", "1ns"}));
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();

  // A refill task woken for every tick keeps a core busy; one woken each
  // millisecond costs a few percent of one.
  const auto before = CpuTime(service.process().pid());
  std::this_thread::sleep_for(2s);
  const auto used = CpuTime(service.process().pid()) - before;
  EXPECT_LT(used, 800ms) << "the idle process used " << used.count() / 1'000'000 << "ms in 2s";

  // The bucket is full again within a millisecond, and never holds more than its size.
  const Tally burst = Count(Burst(service.port(), "/metrics", 8));
  EXPECT_GE(burst.admitted, 2);
  EXPECT_EQ(burst.admitted + burst.refused, 8);
  ASSERT_EQ(service.Stop().code, 0);
}

}  // namespace
}  // namespace e2e
