/*
 * Shares a capped number of slots among members, with one mutex per budget guarding the limit, the
 * queue and the holdings. Slots are booked under that lock, so `taken_` stays equal to the sum of
 * the slots in `holdings_`. Members hear of grants and of demand only through calls posted to
 * their executors. A map of weak pointers gives callers with the same key the same live budget.
 */
#include "platform/mysql/connection_budget.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

namespace platform::mysql {

namespace asio = boost::asio;

ConnectionBudget::ConnectionBudget(int limit) : limit_(limit) {}

void ConnectionBudget::SetLimit(int limit) {
  std::lock_guard lock(mutex_);
  // Lowering the limit revokes nothing: with 5 taken and a new limit of 3, three slots must come
  // back before the next grant.
  limit_ = limit;
  GrantLocked();
}

bool ConnectionBudget::TryTake(const std::shared_ptr<Member>& member) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || taken_ >= limit_) return false;
  ++taken_;
  Holding& holding = holdings_[member.get()];
  holding.member = member;
  ++holding.slots;
  return true;
}

void ConnectionBudget::Queue(std::shared_ptr<Member> member) {
  std::vector<std::shared_ptr<Member>> holders;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(member));
    GrantLocked();
    // An empty queue means the newcomer was granted a slot at once, so no holder needs to be
    // asked.
    if (queue_.empty()) return;
    holders.reserve(holdings_.size());
    for (const auto& [_, holding] : holdings_) {
      if (auto holder = holding.member.lock()) holders.push_back(std::move(holder));
    }
  }
  for (auto& holder : holders) {
    // Fetched before the post, because moving `holder` into the lambda leaves it null.
    const auto& executor = holder->executor();
    asio::post(executor, [holder = std::move(holder)] { holder->SlotsWanted(); });
  }
}

bool ConnectionBudget::Leave(const Member* member) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(queue_.begin(), queue_.end(),
                            [member](const auto& queued) { return queued.get() == member; });
  if (found == queue_.end()) return false;
  queue_.erase(found);
  return true;
}

void ConnectionBudget::Give(const Member* member, int slots) {
  if (slots <= 0) return;
  std::lock_guard lock(mutex_);
  auto holding = holdings_.find(member);
  if (holding == holdings_.end()) return;
  // Capped at what is held: giving 5 while holding 2 frees 2, so `taken_` cannot fall below the
  // slots others hold.
  const int given = std::min(slots, holding->second.slots);
  taken_ -= given;
  holding->second.slots -= given;
  if (holding->second.slots == 0) holdings_.erase(holding);
  GrantLocked();
}

void ConnectionBudget::Transfer(const Member* from, const std::shared_ptr<Member>& to, int slots) {
  if (slots <= 0 || from == to.get()) return;
  std::lock_guard lock(mutex_);
  auto holding = holdings_.find(from);
  if (holding == holdings_.end()) return;
  const int moved = std::min(slots, holding->second.slots);
  holding->second.slots -= moved;
  // `holding` is finished with before the insertion below, which may rehash the map and invalidate
  // iterators.
  if (holding->second.slots == 0) holdings_.erase(holding);
  Holding& taker = holdings_[to.get()];
  taker.member = to;
  taker.slots += moved;
}

bool ConnectionBudget::Wanted() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

ConnectionBudget::Counts ConnectionBudget::counts() const {
  std::lock_guard lock(mutex_);
  return {limit_, taken_, queue_.size()};
}

void ConnectionBudget::GrantLocked() {
  while (!queue_.empty() && taken_ < limit_) {
    std::shared_ptr<Member> member = std::move(queue_.front());
    queue_.pop_front();
    // Booked before the post, so the slot counts as taken while SlotGranted is still pending.
    ++taken_;
    Holding& holding = holdings_[member.get()];
    holding.member = member;
    ++holding.slots;
    const auto& executor = member->executor();
    asio::post(executor, [member = std::move(member)] { member->SlotGranted(); });
  }
}

std::shared_ptr<ConnectionBudget> ConnectionBudgets::For(const std::string& key, int limit) {
  std::lock_guard lock(mutex_);
  std::erase_if(budgets_, [](const auto& entry) { return entry.second.expired(); });
  // A new key yields an empty weak pointer, whose lock() is null, so it takes the creating branch.
  std::shared_ptr<ConnectionBudget> budget = budgets_[key].lock();
  if (budget) {
    budget->SetLimit(limit);
  } else {
    budget = std::make_shared<ConnectionBudget>(limit);
    budgets_[key] = budget;
  }
  return budget;
}

}  // namespace platform::mysql
