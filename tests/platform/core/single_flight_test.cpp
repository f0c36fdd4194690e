#include "platform/core/single_flight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/one_shot.h"

namespace {

namespace asio = boost::asio;
using platform::Result;
using Group = platform::SingleFlight<Result<int64_t>>;
using Gate = platform::OneShot<bool>;

// An io_context served by four threads, as overlapping scrapes would be.
class SingleFlightTest : public ::testing::Test {
 protected:
  SingleFlightTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~SingleFlightTest() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // One caller of `key`: when it leads, its call counts itself, waits for
  // `gate` and gives `result`.
  asio::awaitable<Result<int64_t>> Caller(std::string key, std::shared_ptr<Gate> gate,
                                          Result<int64_t> result) {
    auto joined = group_.Join(key);
    if (joined) co_return co_await joined->Wait();
    ++calls_;
    co_await gate->Wait();
    group_.Finish(key, result);
    co_return result;
  }

  std::future<Result<int64_t>> Start(const std::string& key, std::shared_ptr<Gate> gate,
                                     Result<int64_t> result) {
    return asio::co_spawn(io_, Caller(key, std::move(gate), std::move(result)), asio::use_future);
  }

  template <class Pred>
  static void WaitUntil(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(pred());
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  Group group_;
  std::atomic<int> calls_{0};
};

TEST_F(SingleFlightTest, CallersDuringACallShareItsResultAndLaterOnesRunAnew) {
  const Result<int64_t> outcomes[] = {
      42, platform::Fail("failed to query row count for table t: gone")};
  for (const Result<int64_t>& outcome : outcomes) {
    SCOPED_TRACE(outcome ? "count" : "error");
    calls_ = 0;
    auto gate = std::make_shared<Gate>();
    auto leader = Start("t", gate, outcome);
    WaitUntil([&] { return calls_ == 1; });

    // Joiners bring calls of their own that must never run.
    std::vector<std::future<Result<int64_t>>> joiners;
    for (int i = 0; i < 50; ++i) joiners.push_back(Start("t", gate, -1));
    WaitUntil([&] { return group_.Waiting("t") == 50; });

    // Another key is not held up by this one.
    auto other_gate = std::make_shared<Gate>();
    other_gate->Set(true);
    EXPECT_EQ(Start("u", other_gate, 7).get(), Result<int64_t>(7));

    gate->Set(true);
    EXPECT_EQ(leader.get(), outcome);
    for (auto& j : joiners) EXPECT_EQ(j.get(), outcome);
    EXPECT_EQ(calls_, 2);  // "t" once, "u" once
    EXPECT_EQ(group_.InFlight(), 0u);

    // The key left the group: the next caller runs its own call.
    auto again = std::make_shared<Gate>();
    again->Set(true);
    EXPECT_EQ(Start("t", again, 9).get(), Result<int64_t>(9));
    EXPECT_EQ(calls_, 3);
  }
}

// A leader that keeps its entry between calls, as a counting worker does,
// leads each new key afresh, is joined as any leader is, and leaves nothing
// behind in the group.
TEST_F(SingleFlightTest, ALeaderReusingItsEntryLeadsOneCallAfterAnother) {
  Group::Spare spare;
  int64_t n = 0;
  for (std::string key : {"t", "a key longer than a short string holds", "t"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(group_.Join(key, &spare), nullptr);
    EXPECT_EQ(group_.InFlight(), 1u);
    auto waiter = group_.Join(key);
    ASSERT_NE(waiter, nullptr);
    auto shared = asio::co_spawn(io_, waiter->Wait(), asio::use_future);
    group_.Finish(key, ++n, &spare);
    EXPECT_EQ(shared.get(), Result<int64_t>(n));
    EXPECT_FALSE(spare.empty());
    EXPECT_EQ(group_.InFlight(), 0u);
  }
}

// A caller's entry that finds the call under way comes back to it; entries
// given back to the group serve callers that bring none, leading or joining,
// and a call led on one ends as any other.
TEST_F(SingleFlightTest, EntriesGivenBackServeCallersWithoutOne) {
  std::vector<Group::Spare> spares(2);
  for (size_t i = 0; i < spares.size(); ++i) {
    const std::string key = "a key longer than a short string holds " + std::to_string(i);
    ASSERT_EQ(group_.Join(key, &spares[i]), nullptr);
    group_.Finish(key, 0, &spares[i]);
    ASSERT_FALSE(spares[i].empty());
  }
  ASSERT_EQ(group_.Join("k"), nullptr);
  auto on_k = group_.Join("k", &spares[0]);
  ASSERT_NE(on_k, nullptr);
  EXPECT_FALSE(spares[0].empty()) << "offered in vain, the entry comes back";

  group_.Recycle(spares);
  ASSERT_EQ(group_.Join("m"), nullptr);
  auto on_m = group_.Join("m");  // an entry offered in vain stays the group's
  ASSERT_NE(on_m, nullptr);
  ASSERT_EQ(group_.Join("n"), nullptr);
  auto got_k = asio::co_spawn(io_, on_k->Wait(), asio::use_future);
  auto got_m = asio::co_spawn(io_, on_m->Wait(), asio::use_future);
  group_.Finish("k", 3);
  group_.Finish("m", 4);
  group_.Finish("n", 5);
  EXPECT_EQ(got_k.get(), Result<int64_t>(3));
  EXPECT_EQ(got_m.get(), Result<int64_t>(4));
  EXPECT_EQ(group_.InFlight(), 0u);
}

// A leader whose own caller has gone goes on while anyone waits for one of
// its calls and stops when the last waiter leaves; its calls then leave the
// group, so that the next caller of a key leads afresh, and its late Finish
// touches that new call not at all.
TEST(SingleFlightLeaderTest, AnAbandonedLeaderStopsOnceNobodyWaits) {
  struct Leader final : platform::FlightLeader {
    void Stop() override { ++stops; }
    int stops = 0;
  };
  Group group;
  auto leader = std::make_shared<Leader>();
  ASSERT_EQ(group.Join("t", nullptr, leader), nullptr);
  ASSERT_EQ(group.Join("u", nullptr, leader), nullptr);
  auto waiter = group.Join("t");
  ASSERT_NE(waiter, nullptr);

  group.Abandon(leader);
  EXPECT_EQ(leader->stops, 0) << "someone waits for t";
  EXPECT_EQ(group.InFlight(), 2u);
  EXPECT_TRUE(group.Leave("t", waiter));
  EXPECT_FALSE(group.Leave("t", waiter)) << "a waiter leaves once";
  EXPECT_EQ(leader->stops, 1);
  EXPECT_EQ(group.InFlight(), 0u);

  // A new call of "t" is not ended by the stopped leader's Finish.
  ASSERT_EQ(group.Join("t"), nullptr);
  auto later = group.Join("t");
  group.Finish("t", 1, nullptr, leader);
  EXPECT_EQ(group.Waiting("t"), 1u);
  group.Finish("t", 2);
  EXPECT_EQ(group.InFlight(), 0u);

  // Abandoned with nobody waiting, a leader stops at once; and a leader
  // whose waited call finishes stops then.
  auto alone = std::make_shared<Leader>();
  ASSERT_EQ(group.Join("v", nullptr, alone), nullptr);
  group.Abandon(alone);
  EXPECT_EQ(alone->stops, 1);
  auto busy = std::make_shared<Leader>();
  ASSERT_EQ(group.Join("w", nullptr, busy), nullptr);
  ASSERT_EQ(group.Join("x", nullptr, busy), nullptr);
  auto on_w = group.Join("w");
  group.Abandon(busy);
  group.Finish("w", 3, nullptr, busy);
  EXPECT_EQ(busy->stops, 1);
  EXPECT_EQ(group.InFlight(), 0u) << "x left with the stop";
}

}  // namespace
