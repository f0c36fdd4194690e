#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mysql/one_shot.h"

namespace metrics {

// Lets concurrent callers with the same key share one call. The first caller
// runs it; callers that arrive while it runs suspend (no thread waits) and
// receive its result. The key leaves the group when the call finishes, so a
// finished result is never handed to a later caller. Safe for coroutines on
// any threads; each waiter resumes on its own executor.
template <class T>
class SingleFlight {
 public:
  // `call` returns an awaitable of T; it runs only when no call under `key` is
  // under way.
  template <class Call>
  boost::asio::awaitable<T> Do(std::string key, Call call) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      auto [entry, first] = calls_.try_emplace(key);
      if (!first) {
        waiter = std::make_shared<Waiter>();
        entry->second.push_back(waiter);
      }
    }
    // The leader may finish before this wait begins: the value then waits here.
    if (waiter) co_return co_await waiter->Wait();

    T result = co_await call();
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      auto node = calls_.extract(key);
      waiters = std::move(node.mapped());
    }
    for (auto& w : waiters) w->Set(result);
    co_return result;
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
  using Waiter = platform::mysql::OneShot<T>;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> calls_;
};

}  // namespace metrics
