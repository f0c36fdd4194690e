#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/one_shot.h"

namespace metrics {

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
 public:
  using Waiter = platform::OneShot<T>;

  // nullptr: no call under `key` is under way, and the caller now leads one
  // and must Finish it. Otherwise the waiter to await for the running call's
  // result (which may already be there).
  [[nodiscard]] std::shared_ptr<Waiter> Join(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto [entry, first] = calls_.try_emplace(key);
    if (first) return nullptr;
    auto waiter = std::make_shared<Waiter>();
    entry->second.push_back(waiter);
    return waiter;
  }

  // Ends the call under `key`: every waiter gets `result`.
  void Finish(const std::string& key, const T& result) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      auto node = calls_.extract(key);
      if (node.empty()) return;
      waiters = std::move(node.mapped());
    }
    for (auto& waiter : waiters) waiter->Set(result);
  }

  // How many keys have a call under way.
  size_t InFlight() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  // How many callers wait for the call under `key`.
  size_t Waiting(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto entry = calls_.find(key);
    return entry == calls_.end() ? 0 : entry->second.size();
  }

 private:
  mutable std::mutex mutex_;
  // Ordered, not hashed: only the calls under way are here, a few or a few
  // thousand, and comparing long keys that differ near their end costs less
  // than hashing each key twice (when joining and when finishing).
  std::map<std::string, std::vector<std::shared_ptr<Waiter>>, std::less<>> calls_;
};

}  // namespace metrics
