#include "ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "support/result_matchers.h"

namespace ratelimit {
namespace {

using namespace std::chrono_literals;

TEST(NewRateLimiter, RejectsBadSettingsSizeFirst) {
  struct Case {
    platform::Duration interval;
    int64_t size;
    const char* want;
  };
  const Case cases[] = {
      {0s, 0, "limit must be greater than zero"},  // both bad: the size is reported
      {1s, 0, "limit must be greater than zero"},
      {1s, -1, "limit must be greater than zero"},
      {0s, 1, "invalid limit"},
      {-1s, 1, "invalid limit"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "interval=" << c.interval.count() << " size=" << c.size);
    const auto limiter = NewRateLimiter(io.get_executor(), c.interval, c.size);
    EXPECT_THAT(limiter, platform::testing::HasError(c.want));
  }
  EXPECT_EQ(ErrInvalidSize().message(), "limit must be greater than zero");
  EXPECT_EQ(ErrInvalidInterval().message(), "invalid limit");
  EXPECT_EQ(ErrRateLimited().message(), "rate limited");
}

TEST(RateLimiter, StartsFullAndRefusesOnceEmpty) {
  boost::asio::io_context io;
  auto limiter = NewRateLimiter(io.get_executor(), 10s, 3);
  ASSERT_TRUE(limiter.has_value());
  auto& bucket = **limiter;
  EXPECT_EQ(bucket.Available(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.TryTake()) << "take " << i;
  EXPECT_FALSE(bucket.TryTake());
  EXPECT_FALSE(bucket.TryTake());
  EXPECT_EQ(bucket.Available(), 0);
}

TEST(RateLimiter, EachTickAddsOneTokenUpToTheSize) {
  boost::asio::io_context io;
  auto limiter = NewRateLimiter(io.get_executor(), 50ms, 2);
  ASSERT_TRUE(limiter.has_value());
  auto& bucket = **limiter;
  ASSERT_TRUE(bucket.TryTake());
  ASSERT_TRUE(bucket.TryTake());

  // Run one handler at a time until the first tick lands: it adds exactly one.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (bucket.Available() == 0 && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(100ms);
  }
  EXPECT_EQ(bucket.Available(), 1);
  EXPECT_TRUE(bucket.TryTake());
  EXPECT_FALSE(bucket.TryTake());

  // Left idle for many intervals, the bucket fills to its size and no further.
  io.run_for(600ms);
  EXPECT_EQ(bucket.Available(), 2);
}

TEST(RateLimiter, ANanosecondIntervalRefillsWithoutSpinning) {
  boost::asio::io_context io;
  auto limiter = NewRateLimiter(io.get_executor(), 1ns, 5);
  ASSERT_TRUE(limiter.has_value());
  auto& bucket = **limiter;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bucket.TryTake());

  // A task waking for every nanosecond tick would run millions of handlers in
  // this time however loaded the machine is; one wake per millisecond runs
  // about two hundred.
  const std::size_t handlers = io.run_for(200ms);
  EXPECT_LE(handlers, 400u);
  EXPECT_EQ(bucket.Available(), 5);  // and the bucket is full again, not beyond
}

TEST(RateLimiter, AddFillsUpToTheSize) {
  boost::asio::io_context io;
  auto limiter = NewRateLimiter(io.get_executor(), 10s, 4);
  ASSERT_TRUE(limiter.has_value());
  auto& bucket = **limiter;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bucket.TryTake());
  EXPECT_EQ(bucket.Add(2), 2);
  EXPECT_EQ(bucket.Add(1'000'000), 1);
  EXPECT_EQ(bucket.Add(1), 0);
  EXPECT_EQ(bucket.Available(), 4);
}

TEST(RateLimiter, NoTokenIsHandedOutTwiceUnderContention) {
  constexpr int64_t kSize = 16;
  constexpr int kThreads = 8;
  constexpr int kAttempts = 100'000;
  constexpr int kOffers = 200'000;

  boost::asio::io_context io;  // never run: the test feeds the bucket itself
  auto limiter = NewRateLimiter(io.get_executor(), 1h, kSize);
  ASSERT_TRUE(limiter.has_value());
  auto& bucket = **limiter;

  std::atomic<int64_t> taken{0};
  std::atomic<int64_t> added{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      int64_t mine = 0;
      for (int i = 0; i < kAttempts; ++i) mine += bucket.TryTake() ? 1 : 0;
      taken += mine;
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    int64_t mine = 0;
    for (int i = 0; i < kOffers; ++i) mine += bucket.TryAdd() ? 1 : 0;
    added += mine;
  });
  go = true;
  for (auto& th : threads) th.join();

  // Every token ever in the bucket was taken once or is still there.
  EXPECT_GT(added.load(), 0);
  EXPECT_GE(bucket.Available(), 0);
  EXPECT_LE(bucket.Available(), kSize);
  EXPECT_EQ(taken.load() + bucket.Available(), kSize + added.load());
}

}  // namespace
}  // namespace ratelimit
