#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace platform::mysql {

// The connections that every pool of a process may have open to one database
// at once: a counting semaphore whose slots the pools take before each login
// and give back as each connection closes. A pool that finds no slot free
// joins a queue; slots that come free go to the queue's oldest first, and
// nobody takes a free slot past those waiting. While anyone waits, the
// holders are told (Member::SlotsWanted) so that connections they hold idle
// go and hand their slots on. Safe for concurrent use; it never calls a
// member inside one of its own calls, so members may call it with their own
// locks held.
class ConnectionBudget {
 public:
  // One who takes slots (a pool).
  class Member {
   public:
    virtual ~Member() = default;
    // Where the budget's calls to this member run.
    virtual const boost::asio::any_io_executor& executor() const = 0;
    // A slot it queued for (Queue) is now its own: it logs in on it or gives it
    // back. Posted to the member's executor.
    virtual void SlotGranted() = 0;
    // Someone queues while no slot is free: connections this member holds
    // idle should close and give their slots back. Posted, as above.
    virtual void SlotsWanted() = 0;
  };

  // At most `limit` slots taken at once; 0 or less: none may be taken.
  explicit ConnectionBudget(int limit);
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // A new limit: slots beyond it are taken no more until enough come back;
  // room it makes goes to the queue.
  void SetLimit(int limit);

  // Takes a slot for `member` when one is free and nobody queues.
  [[nodiscard]] bool TryTake(const std::shared_ptr<Member>& member);
  // Queues `member` for one slot, behind everyone queued already. A member
  // queues at most once at a time: until SlotGranted runs or Leave succeeds.
  void Queue(std::shared_ptr<Member> member);
  // Takes `member` out of the queue; false when it is not in it (its slot is
  // already on the way, or it never queued).
  bool Leave(const Member* member);
  // Gives back `slots` of those `member` holds.
  void Give(const Member* member, int slots = 1);
  // Hands `slots` of those `from` holds to `to`, taking none from the budget:
  // a connection that changes hands keeps its slot.
  void Transfer(const Member* from, const std::shared_ptr<Member>& to, int slots);

  // Whether anyone queues for a slot.
  bool Wanted() const;

  struct Counts {
    int limit = 0;
    int taken = 0;
    size_t queued = 0;
  };
  Counts counts() const;

 private:
  struct Holding {
    std::weak_ptr<Member> member;
    int slots = 0;
  };

  // Hands the free slots to the oldest in the queue. Called locked.
  void GrantLocked();

  mutable std::mutex mutex_;
  int limit_ = 0;
  int taken_ = 0;
  std::deque<std::shared_ptr<Member>> queue_;  // oldest first
  std::unordered_map<const Member*, Holding> holdings_;
};

// The budgets of one collector, one for each database key (the server, or its
// socket, and the account), so that every scrape of that database shares one.
// A budget goes once no pool holds it; the next scrape starts a new one.
// Safe for concurrent use.
class ConnectionBudgets {
 public:
  // The budget of `key` with its limit set to `limit`: the limit of the last
  // scrape to start applies.
  std::shared_ptr<ConnectionBudget> For(const std::string& key, int limit);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<ConnectionBudget>> budgets_;
};

}  // namespace platform::mysql
