#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/one_shot.h"

namespace platform {

// Lets concurrent callers with the same key share one call. The first caller
// of a key leads: it runs the call and hands the result to Finish. Callers
// that arrive meanwhile join: they await the result (no thread waits) and
// resume on their own executor. The key leaves the group when the call
// finishes, so a finished result is never handed to a later caller. Safe for
// coroutines on any threads.
//
//   auto joined = group.Join(key);
//   T result = joined ? co_await joined->Wait() : co_await Call();
//   if (!joined) group.Finish(key, result);
template <class T>
class SingleFlight {
  using Calls = std::map<std::string, std::vector<std::shared_ptr<OneShot<T>>>, std::less<>>;

 public:
  using Waiter = OneShot<T>;
  // An entry of the group, kept by a caller that leads one call after
  // another: Finish hands it back and the next Join reuses it, key room
  // included, so that leading a call costs no allocation.
  using Spare = typename Calls::node_type;

  // nullptr: no call under `key` is under way, and the caller now leads one
  // and must Finish it. Otherwise the waiter to await for the running call's
  // result (which may already be there).
  [[nodiscard]] std::shared_ptr<Waiter> Join(std::string_view key, Spare* spare = nullptr) {
    std::lock_guard lock(mutex_);
    auto entry = calls_.lower_bound(key);
    if (entry == calls_.end() || entry->first != key) {
      if (spare == nullptr || spare->empty()) {
        calls_.emplace_hint(entry, key, typename Calls::mapped_type{});
      } else {
        spare->key().assign(key);
        calls_.insert(entry, std::move(*spare));
      }
      return nullptr;
    }
    auto waiter = std::make_shared<Waiter>();
    entry->second.push_back(waiter);
    return waiter;
  }

  // Ends the call under `key`: every waiter gets `result`. The entry goes to
  // `spare`, when given, for the caller's next Join.
  void Finish(std::string_view key, const T& result, Spare* spare = nullptr) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      auto entry = calls_.find(key);
      if (entry == calls_.end()) return;
      Spare node = calls_.extract(entry);
      waiters.swap(node.mapped());
      if (spare != nullptr) *spare = std::move(node);
    }
    for (auto& waiter : waiters) waiter->Set(result);
  }

  // How many keys have a call under way.
  size_t InFlight() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  // How many callers wait for the call under `key`.
  size_t Waiting(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto entry = calls_.find(key);
    return entry == calls_.end() ? 0 : entry->second.size();
  }

 private:
  mutable std::mutex mutex_;
  // Ordered, not hashed: only the calls under way are here, a few or a few
  // thousand, and comparing keys that mostly differ near their start costs
  // less than hashing each whole key twice (when joining and when finishing).
  Calls calls_;
};

}  // namespace platform
