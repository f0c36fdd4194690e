#pragma once

// A bounded queue drained by a thread of its own, for output that must never
// hold up the code producing it: a destination that stops draining (a pipe
// nobody reads, a stuck disk) blocks only that thread, and once the queue is
// full further items are refused instead of waited for. A full queue whose
// sink is still taking items (a burst, not a stall) makes the producer wait
// for room, so bursts lose nothing.
//
//   platform::BackgroundQueue<std::string> q([](std::string& line) { Write(line); });
//   if (!q.TryPush(std::move(line))) ++dropped;
//
// Items reach the sink in the order they were pushed, one at a time, each
// as soon as the thread gets to it. The thread starts with the first item and
// ends once the queue has been empty for the idle time; the next item starts
// a new one. A process that writes nothing keeps no thread for it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

// Item: movable, with size() giving its weight in bytes.
template <class Item>
class BackgroundQueue {
 public:
  using Sink = std::function<void(Item&)>;
  struct Limits {
    size_t items = 16384;
    size_t bytes = 4 << 20;
    // A sink that has taken no item for this long counts as stuck.
    std::chrono::milliseconds stall{250};
    // An empty queue for this long ends the thread.
    std::chrono::milliseconds idle{5000};
  };

  explicit BackgroundQueue(Sink sink) : BackgroundQueue(std::move(sink), Limits{}) {}
  BackgroundQueue(Sink sink, Limits limits) : sink_(std::move(sink)), limits_(limits) {}
  // Hands every queued item to the sink, then stops the thread.
  ~BackgroundQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Queues the item. When the queue is full, waits for room as long as the
  // sink keeps taking items; once it has taken none for the stall time the
  // item is refused: it is left as it was and false returned.
  bool TryPush(Item&& item) {
    const size_t size = item.size();
    {
      std::unique_lock lock(mu_);
      while (!Fits(size)) {
        const auto stuck_at = progress_ + limits_.stall;
        if (std::chrono::steady_clock::now() >= stuck_at) return false;
        progressed_.wait_until(lock, stuck_at);
      }
      if (!running_) {
        // A thread that ended for idleness has left the lock for good.
        if (thread_.joinable()) thread_.join();
        try {
          thread_ = std::thread([this] { Drain(); });
        } catch (const std::system_error&) {
          return false;
        }
        running_ = true;
      }
      // An idle sink is not a stuck one: its time starts with this item.
      if (queue_.empty() && !busy_) progress_ = std::chrono::steady_clock::now();
      bytes_ += size;
      queue_.push_back(std::move(item));
    }
    wake_.notify_one();
    return true;
  }

  // Waits until every item pushed so far has left the sink, or until the
  // timeout. True when nothing is left.
  template <class Rep, class Period>
  bool Flush(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return progressed_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
  }

  // As Flush, but gives up as soon as the sink has taken nothing for
  // `patience`: for the way out of the process, which should wait for a slow
  // destination but not for a stuck one.
  template <class Rep, class Period>
  bool Drain(std::chrono::duration<Rep, Period> timeout,
             std::chrono::milliseconds patience = std::chrono::seconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (!queue_.empty() || busy_) {
      const auto stuck_at = progress_ + patience;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || now >= stuck_at) return false;
      progressed_.wait_until(lock, std::min(deadline, stuck_at));
    }
    return true;
  }

 private:
  // An item larger than the byte limit alone still goes into an empty queue.
  bool Fits(size_t size) const {
    return queue_.size() < limits_.items && (queue_.empty() || bytes_ + size <= limits_.bytes);
  }

  void Drain() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!wake_.wait_for(lock, limits_.idle, [this] { return stop_ || !queue_.empty(); })) {
        running_ = false;
        return;
      }
      if (queue_.empty()) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= item.size();
      busy_ = true;
      progress_ = std::chrono::steady_clock::now();
      progressed_.notify_all();
      lock.unlock();
      sink_(item);
      lock.lock();
      busy_ = false;
      progress_ = std::chrono::steady_clock::now();
      progressed_.notify_all();
    }
  }

  Sink sink_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable wake_;        // an item came, or the stop
  std::condition_variable progressed_;  // the sink took or finished an item
  std::deque<Item> queue_;
  size_t bytes_ = 0;
  bool busy_ = false;  // the sink has an item
  // When the sink last took or finished an item (or the queue was made).
  std::chrono::steady_clock::time_point progress_ = std::chrono::steady_clock::now();
  bool stop_ = false;
  bool running_ = false;  // the thread is draining, not ended or ending
  std::thread thread_;
};

}  // namespace platform
