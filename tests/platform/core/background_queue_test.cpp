/*
 * Drives a queue that passes pushed items to a callback on a background thread, and checks order,
 * refusal when full and the end of an idle thread. The callback feeds a recording sink whose gate,
 * counter and list are shared by the test and the queue's thread under one mutex. A test pushes,
 * waits for Flush to succeed and then compares the record. The sink is declared before the queue
 * so that it outlives the queue calling it.
 */
#include "platform/core/background_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A sink that records what it gets, optionally slowly, or not at all until
// opened.
class Sink {
 public:
  void Take(std::string& item) {
    std::unique_lock lock(mu_);
    // Counted before the wait at the gate, so that WaitEntered can see an item that has arrived
    // but is still held up.
    ++entered_;
    // Gate waiters and WaitEntered share this condition variable with different predicates, so
    // waking a single thread could pick the wrong one.
    open_cv_.notify_all();
    open_cv_.wait(lock, [this] { return open_; });
    // The lock is released for the sleep so that a slow sink does not block got() or the other
    // methods.
    lock.unlock();
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
    lock.lock();
    got_.push_back(item);
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    open_cv_.notify_all();
  }
  // Take reads the delay outside the lock, so set it before the first push.
  void SlowDown(std::chrono::milliseconds delay) { delay_ = delay; }
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    open_cv_.wait(lock, [&] { return entered_ >= n; });
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = true;
  int entered_ = 0;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> got_;
};

// The upper bound is excluded: Numbers(0, 3) gives "0", "1" and "2".
std::vector<std::string> Numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(BackgroundQueue, ASlowSinkLosesNothingAndKeepsTheOrder) {
  Sink sink;
  sink.SlowDown(1ms);
  // Forty items meet a queue of four and a sink that needs 1 ms for each, so pushes soon have to
  // wait for room. The 2 s stall limit is far longer than that wait.
  BackgroundQueue<std::string> queue([&](std::string& s) { sink.Take(s); },
                                     {.items = 4, .bytes = 1024, .stall = 2s});
  for (const std::string& item : Numbers(0, 40)) {
    std::string copy = item;
    ASSERT_TRUE(queue.TryPush(std::move(copy))) << item;
  }
  ASSERT_TRUE(queue.Flush(10s));
  EXPECT_EQ(sink.got(), Numbers(0, 40));
}

TEST(BackgroundQueue, AStuckSinkMakesAFullQueueRefuseAtOnce) {
  Sink sink;
  sink.Close();
  // The limit of 100 items is out of reach here, so the 8 bytes decide. The eight-character item
  // below uses them up.
  BackgroundQueue<std::string> queue([&](std::string& s) { sink.Take(s); },
                                     {.items = 100, .bytes = 8, .stall = 50ms});
  std::string first = "0";
  ASSERT_TRUE(queue.TryPush(std::move(first)));
  sink.WaitEntered(1);  // the sink has it and hangs
  std::string big = "12345678";
  ASSERT_TRUE(queue.TryPush(std::move(big)));  // fills the bytes alone
  std::this_thread::sleep_for(60ms);           // the sink is now stuck
  const auto start = std::chrono::steady_clock::now();
  std::string refused = "x";
  EXPECT_FALSE(queue.TryPush(std::move(refused)));
  EXPECT_EQ(refused, "x") << "a refused item is left as it was";
  // The bound is below the 50 ms stall time, so a push that waited out another stall would fail
  // the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_FALSE(queue.Flush(20ms));

  sink.Open();
  ASSERT_TRUE(queue.Flush(10s));
  std::string after = "after";
  ASSERT_TRUE(queue.TryPush(std::move(after)));
  ASSERT_TRUE(queue.Flush(10s));
  EXPECT_EQ(sink.got(), (std::vector<std::string>{"0", "12345678", "after"}));
}

// Linux keeps one entry per thread in this directory.
long ThreadsOfThisProcess() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator{});
}

TEST(BackgroundQueue, AnIdleThreadEndsAndTheNextItemStartsAnother) {
  Sink sink;
  // Taken before the queue exists, so the count cannot include its thread.
  const long before = ThreadsOfThisProcess();
  BackgroundQueue<std::string> queue([&](std::string& s) { sink.Take(s); }, {.idle = 30ms});
  for (const char* item : {"first", "second"}) {
    std::string text = item;
    ASSERT_TRUE(queue.TryPush(std::move(text)));
    ASSERT_TRUE(queue.Flush(10s));
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // The thread ends at some point after its 30 ms idle time, so the count is polled with a
    // deadline. Back at the old count, the second round needs a new thread to deliver its item.
    while (ThreadsOfThisProcess() > before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ThreadsOfThisProcess(), before) << "the thread outlived its idle time";
  }
  EXPECT_EQ(sink.got(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace platform
