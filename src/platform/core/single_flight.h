#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/one_shot.h"

namespace platform {

// Who runs calls of a SingleFlight group, so that it can be told to stop
// once nobody wants their results: its own caller has gone (Abandon) and no
// other caller waits for any of them. The group calls Stop once, outside its
// lock, from whichever thread made the last waiter leave.
class FlightLeader {
 public:
  virtual ~FlightLeader() = default;
  virtual void Stop() = 0;

 private:
  template <class T>
  friend class SingleFlight;
  // The group's own accounting, under its lock. Its calls are found by
  // their leader when it is released, which is rare: no list of their keys
  // is kept for it on every call.
  size_t led_ = 0;     // how many calls it leads
  size_t waited_ = 0;  // how many of them have waiters
  bool abandoned_ = false;
  bool stopped_ = false;
};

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
//
// A joiner that stops waiting Leaves. A leader given as a FlightLeader may
// be abandoned: once none of its calls has a waiter, they leave the group
// (later callers of their keys lead calls of their own), the leader's
// Finish of them does nothing, and the leader is told to Stop.
template <class T>
class SingleFlight {
  struct Call {
    std::vector<std::shared_ptr<OneShot<T>>> waiters;
    std::shared_ptr<FlightLeader> leader;
  };
  // Looked up by a string_view of the key, without making a string of it.
  // Eight bytes a step: the keys are long, and each count hashes its key
  // twice (when it joins and when it finishes).
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const {
      constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15;
      uint64_t hash = key.size() * kMultiplier;
      size_t at = 0;
      for (; at + 8 <= key.size(); at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, key.data() + at, 8);
        hash = (hash ^ word) * kMultiplier;
        hash ^= hash >> 29;
      }
      uint64_t tail = 0;
      std::memcpy(&tail, key.data() + at, key.size() - at);
      hash = (hash ^ tail) * kMultiplier;
      return static_cast<size_t>(hash ^ (hash >> 32));
    }
  };
  using Calls = std::unordered_map<std::string, Call, KeyHash, std::equal_to<>>;

 public:
  using Waiter = OneShot<T>;
  // An entry of the group, kept by a caller that leads one call after
  // another: Finish hands it back and the next Join reuses it, key room
  // included, so that leading a call costs no allocation.
  using Spare = typename Calls::node_type;

  // nullptr: no call under `key` is under way, and the caller now leads one
  // (as `leader`, when given) and must Finish it. Otherwise the waiter to
  // await for the running call's result (which may already be there).
  [[nodiscard]] std::shared_ptr<Waiter> Join(std::string_view key, Spare* spare = nullptr,
                                             std::shared_ptr<FlightLeader> leader = nullptr) {
    std::lock_guard lock(mutex_);
    // Offered as a new call first: the key is hashed once whether it leads
    // or joins; a spare offered in vain comes back.
    typename Calls::iterator entry;
    bool leads = false;
    if ((spare == nullptr || spare->empty()) && !recycled_.empty()) {
      Spare node = std::move(recycled_.back());
      recycled_.pop_back();
      node.key().assign(key);
      auto inserted = calls_.insert(std::move(node));
      entry = inserted.position;
      leads = inserted.inserted;
      if (!leads) recycled_.push_back(std::move(inserted.node));
    } else if (spare == nullptr || spare->empty()) {
      std::tie(entry, leads) = calls_.try_emplace(std::string(key));
    } else {
      spare->key().assign(key);
      auto inserted = calls_.insert(std::move(*spare));
      entry = inserted.position;
      leads = inserted.inserted;
      if (!leads) *spare = std::move(inserted.node);
    }
    if (leads) {
      if (leader) ++leader->led_;
      entry->second.leader = std::move(leader);
      return nullptr;
    }
    auto waiter = std::make_shared<Waiter>();
    Call& call = entry->second;
    call.waiters.push_back(waiter);
    if (call.waiters.size() == 1 && call.leader) ++call.leader->waited_;
    return waiter;
  }

  // Ends the call under `key`, led by `leader` (the one given to Join):
  // every waiter gets `result`. The entry goes to `spare`, when given, for
  // the caller's next Join. Does nothing when that call has left the group
  // already (its leader was abandoned).
  void Finish(std::string_view key, const T& result, Spare* spare = nullptr,
              const std::shared_ptr<FlightLeader>& leader = nullptr) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::shared_ptr<FlightLeader> stop;
    {
      std::lock_guard lock(mutex_);
      auto entry = calls_.find(key);
      if (entry == calls_.end() || entry->second.leader != leader) return;
      Spare node = calls_.extract(entry);
      waiters.swap(node.mapped().waiters);
      if (leader) {
        --leader->led_;
        if (!waiters.empty()) --leader->waited_;
        stop = releaseIfUnwaited(leader);
        node.mapped().leader.reset();
      }
      if (spare != nullptr) *spare = std::move(node);
    }
    for (auto& waiter : waiters) waiter->Set(result);
    if (stop) stop->Stop();
  }

  // `waiter`, from Join of `key`, stops waiting. True when it was still
  // waiting: then nothing will set it. When it was the last waiter of an
  // abandoned leader's calls, the leader stops.
  bool Leave(std::string_view key, const std::shared_ptr<Waiter>& waiter) {
    std::shared_ptr<FlightLeader> stop;
    {
      std::lock_guard lock(mutex_);
      auto entry = calls_.find(key);
      if (entry == calls_.end()) return false;
      Call& call = entry->second;
      if (std::erase(call.waiters, waiter) == 0) return false;
      if (call.waiters.empty() && call.leader) {
        const std::shared_ptr<FlightLeader> leader = call.leader;  // the entry may go
        --leader->waited_;
        stop = releaseIfUnwaited(leader);
      }
    }
    if (stop) stop->Stop();
    return true;
  }

  // Nobody wants the results of `leader`'s calls for itself any more. They
  // go on while others wait for them; once none does, the leader stops.
  void Abandon(const std::shared_ptr<FlightLeader>& leader) {
    std::shared_ptr<FlightLeader> stop;
    {
      std::lock_guard lock(mutex_);
      leader->abandoned_ = true;
      stop = releaseIfUnwaited(leader);
    }
    if (stop) stop->Stop();
  }

  // Takes back the entries of a caller that leads no more calls, for the
  // next Join without one of its own: leading a call then costs no
  // allocation from one scrape to the next either.
  void Recycle(std::span<Spare> spares) {
    std::lock_guard lock(mutex_);
    for (Spare& spare : spares) {
      if (spare.empty() || recycled_.size() >= kRecycled) continue;
      recycled_.push_back(std::move(spare));
    }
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
    return entry == calls_.end() ? 0 : entry->second.waiters.size();
  }

 private:
  // Under the lock: an abandoned leader none of whose calls has a waiter
  // loses its calls, and is returned to be stopped (once).
  std::shared_ptr<FlightLeader> releaseIfUnwaited(const std::shared_ptr<FlightLeader>& leader) {
    if (!leader->abandoned_ || leader->waited_ > 0 || leader->stopped_) return nullptr;
    leader->stopped_ = true;
    for (auto entry = calls_.begin(); leader->led_ > 0 && entry != calls_.end();) {
      if (entry->second.leader == leader) {
        entry = calls_.erase(entry);
        --leader->led_;
      } else {
        ++entry;
      }
    }
    return leader;
  }

  // As many entries as a few scrapes' statements hold at once.
  static constexpr size_t kRecycled = 1024;

  mutable std::mutex mutex_;
  std::vector<Spare> recycled_;
  // Hashed, not ordered: the keys of one database share a long part, and a
  // few hundred of them under way made each lookup of an ordered map compare
  // eight or nine keys at length; a hash and one comparison cost less.
  Calls calls_;
};

}  // namespace platform
