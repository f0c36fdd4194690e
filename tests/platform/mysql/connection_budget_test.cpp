#include "platform/mysql/connection_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace platform::mysql {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A member that notes what the budget tells it, in order, into one shared
// log, and runs on an io_context the test drives by hand.
class NotingMember final : public ConnectionBudget::Member {
 public:
  NotingMember(asio::io_context& io, std::string name, std::vector<std::string>& log)
      : executor_(io.get_executor()), name_(std::move(name)), log_(log) {}
  const asio::any_io_executor& executor() const override { return executor_; }
  void SlotGranted() override { log_.push_back(name_ + " granted"); }
  void SlotsWanted() override { log_.push_back(name_ + " asked"); }

 private:
  asio::any_io_executor executor_;
  std::string name_;
  std::vector<std::string>& log_;
};

class ConnectionBudgetTest : public ::testing::Test {
 protected:
  std::shared_ptr<NotingMember> Member(const std::string& name) {
    return std::make_shared<NotingMember>(io_, name, log_);
  }
  // What the budget posted so far, in order; then forgotten.
  std::vector<std::string> Told() {
    io_.restart();
    io_.poll();
    return std::exchange(log_, {});
  }

  asio::io_context io_;
  std::vector<std::string> log_;
};

TEST_F(ConnectionBudgetTest, SlotsGoToTheOldestQueuedAndNobodyTakesPastTheQueue) {
  ConnectionBudget budget(1);
  auto a = Member("a"), b = Member("b"), c = Member("c"), d = Member("d");
  ASSERT_TRUE(budget.TryTake(a));
  EXPECT_FALSE(budget.TryTake(b)) << "the limit is reached";
  budget.Queue(b);
  budget.Queue(c);
  // The holder is asked for idle slots each time someone queues.
  EXPECT_THAT(Told(), ElementsAre("a asked", "a asked"));
  EXPECT_TRUE(budget.Wanted());

  budget.Give(a.get());
  EXPECT_THAT(Told(), ElementsAre("b granted"));
  EXPECT_EQ(budget.counts().taken, 1);
  EXPECT_EQ(budget.counts().queued, 1u);

  budget.Give(b.get());
  EXPECT_THAT(Told(), ElementsAre("c granted"));
  EXPECT_FALSE(budget.Wanted());
  budget.Give(c.get());
  // Free and nobody queues: taken at once, and nobody is asked for anything.
  EXPECT_TRUE(budget.TryTake(d));
  EXPECT_THAT(Told(), IsEmpty());
  budget.Give(d.get());
  EXPECT_EQ(budget.counts().taken, 0);
}

TEST_F(ConnectionBudgetTest, AMemberThatLeavesTheQueueGetsNothingAndGivesNothingBack) {
  ConnectionBudget budget(1);
  auto a = Member("a"), b = Member("b"), c = Member("c");
  ASSERT_TRUE(budget.TryTake(a));
  budget.Queue(b);
  budget.Queue(c);
  EXPECT_TRUE(budget.Leave(b.get()));
  EXPECT_FALSE(budget.Leave(b.get())) << "no longer queued";
  // A member that holds nothing gives nothing back: the slot stays a's.
  budget.Give(b.get());
  EXPECT_EQ(budget.counts().taken, 1);
  (void)Told();

  budget.Give(a.get());
  EXPECT_THAT(Told(), ElementsAre("c granted"));
  EXPECT_FALSE(budget.Leave(c.get())) << "its slot is on the way";
  budget.Give(c.get());
  EXPECT_EQ(budget.counts().taken, 0);
}

TEST_F(ConnectionBudgetTest, ANewLimitServesTheQueueOrHoldsBackUntilEnoughComeBack) {
  ConnectionBudget budget(1);
  auto a = Member("a"), b = Member("b"), c = Member("c");
  ASSERT_TRUE(budget.TryTake(a));
  budget.Queue(b);
  (void)Told();
  budget.SetLimit(2);
  EXPECT_THAT(Told(), ElementsAre("b granted"));

  budget.SetLimit(1);  // two taken, one allowed
  EXPECT_FALSE(budget.TryTake(c));
  budget.Give(a.get());
  EXPECT_FALSE(budget.TryTake(c)) << "one is still taken";
  budget.Give(b.get());
  EXPECT_TRUE(budget.TryTake(c));
  budget.Give(c.get());
}

TEST(ConnectionBudgetsTest, OneBudgetPerKeyWhileHeldWithTheLatestLimit) {
  ConnectionBudgets budgets;
  auto first = budgets.For("server|account", 2);
  auto same = budgets.For("server|account", 3);
  auto other = budgets.For("server|other account", 2);
  EXPECT_EQ(first, same);
  EXPECT_EQ(first->counts().limit, 3);
  EXPECT_NE(first, other);
  EXPECT_EQ(other->counts().limit, 2);

  // Once nobody holds it, the next scrape starts afresh.
  first.reset();
  same.reset();
  auto fresh = budgets.For("server|account", 1);
  EXPECT_EQ(fresh->counts().limit, 1);
  EXPECT_EQ(fresh->counts().taken, 0);
}

}  // namespace
}  // namespace platform::mysql
