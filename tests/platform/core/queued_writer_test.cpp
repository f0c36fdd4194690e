#include "platform/core/queued_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/wait_for.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// An output that records every text it is handed, one per write, and can be
// held shut like a stuck disk or a pipe nobody reads.
class Output {
 public:
  void Write(std::string_view text) {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.wait(lock, [this] { return open_; });
    texts_.emplace_back(text);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
  std::vector<std::string> texts_;
};

std::string Report(size_t dropped) { return fmt::format("dropped {}\n", dropped); }

// A writer of four texts at most, stuck once its output has taken nothing
// for 100 ms.
class QueuedWriterTest : public ::testing::Test {
 protected:
  QueuedWriter::Output To() {
    return [out = output_](std::string_view text) { out->Write(text); };
  }
  // Holds the output shut with "0" in its hands and "1".."4" queued behind.
  void FillWhileStuck(QueuedWriter& writer) {
    output_->Hold();
    writer.Write("0");
    ASSERT_TRUE(support::WaitFor([&] { return output_->entered() == 1; }, 10s));
    for (int i = 1; i <= 4; ++i) writer.Write(std::to_string(i));
  }

  std::shared_ptr<Output> output_ = std::make_shared<Output>();
  const QueuedWriter::Limits limits_{.items = 4, .bytes = 1 << 20, .stall = 100ms};
};

// The texts beyond the queue are refused without waiting for the output, and
// their count leads the next text that fits, in the same write.
TEST_F(QueuedWriterTest, AStuckOutputHoldsUpNoWriteAndTheDropsLeadTheNextText) {
  QueuedWriter writer(To(), Report, limits_);
  FillWhileStuck(writer);
  auto writing = std::async(std::launch::async, [&] {
    for (int i = 5; i < 100; ++i) writer.Write(std::to_string(i));
  });
  ASSERT_EQ(writing.wait_for(30s), std::future_status::ready) << "a write waited for the output";

  output_->Release();
  ASSERT_TRUE(support::WaitFor([&] { return output_->texts().size() == 5; }, 10s));
  writer.Write("after");
  ASSERT_TRUE(writer.Flush(10s));
  EXPECT_EQ(output_->texts(),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "dropped 95\nafter"}));
}

// With no text to lead, Flush puts the count out on its own; the count
// starts again after each report.
TEST_F(QueuedWriterTest, FlushWritesTheReportWhenNoTextFollows) {
  QueuedWriter writer(To(), Report, limits_);
  FillWhileStuck(writer);
  writer.Write("lost");
  writer.Write("lost too");
  output_->Release();
  ASSERT_TRUE(support::WaitFor([&] { return output_->texts().size() == 5; }, 10s));
  ASSERT_TRUE(writer.Flush(10s));
  writer.Write("next");
  ASSERT_TRUE(writer.Flush(10s));
  EXPECT_EQ(output_->texts(),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "dropped 2\n", "next"}));
}

// Flush waits up to its timeout; Drain only while the output takes texts, so
// a stuck output cannot keep it for the hour it is given.
TEST_F(QueuedWriterTest, WhileStuckFlushEndsAtItsTimeoutAndDrainWhenNothingMoves) {
  QueuedWriter writer(To(), Report, limits_);
  FillWhileStuck(writer);
  EXPECT_FALSE(writer.Flush(100ms));
  EXPECT_FALSE(writer.Drain(1h, 100ms));

  output_->Release();
  EXPECT_TRUE(writer.Drain(1h, 10s));
  EXPECT_EQ(output_->texts(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// A step runs on the writer's thread between the texts around it, as a log
// file is reopened between two lines.
TEST_F(QueuedWriterTest, APostedStepRunsBetweenTheTextsAroundIt) {
  QueuedWriter writer(To(), Report, limits_);
  writer.Write("before");
  ASSERT_TRUE(writer.Post([out = output_] { out->Write("step"); }));
  writer.Write("after");
  ASSERT_TRUE(writer.Flush(10s));
  EXPECT_EQ(output_->texts(), (std::vector<std::string>{"before", "step", "after"}));
}

// Going, the writer does not wait for a stuck output: its queue is left to
// the process, with the output it still writes to.
TEST_F(QueuedWriterTest, GoingWhileStuckLeavesTheQueueBehindInsteadOfWaiting) {
  auto writer = std::make_unique<QueuedWriter>(To(), Report, limits_);
  FillWhileStuck(*writer);
  auto going = std::async(std::launch::async, [&] { writer.reset(); });
  ASSERT_EQ(going.wait_for(30s), std::future_status::ready) << "the writer waited for the output";
  // The one other owner is the queue left behind, whose thread stays in the
  // output until the process ends.
  EXPECT_EQ(output_.use_count(), 2);
}

}  // namespace
}  // namespace platform
