#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform::http {

// Tells the work for one request that its client has closed the connection
// before the reply, so that the work can stop: nobody will read the answer.
// Safe from any thread.
//
//   auto watch = request.client_closed->OnClose([ex, &cancel] {
//     boost::asio::post(ex, [&cancel] { cancel.emit(terminal); });
//   });
//
// A callback runs once, on the thread that notices the close (or at once, on
// the caller's, when the client has already gone), never after its
// Subscription is destroyed. It must not subscribe or unsubscribe on the same
// signal; posting work or setting a flag is what it is for.
class CloseSignal : public std::enable_shared_from_this<CloseSignal> {
 public:
  // Unsubscribes when destroyed; once the destructor returns, the callback
  // is not running and will not run.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class CloseSignal;
    Subscription(std::weak_ptr<const CloseSignal> signal, std::uint64_t id)
        : signal_(std::move(signal)), id_(id) {}
    void Reset();

    std::weak_ptr<const CloseSignal> signal_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<CloseSignal> New() {
    return std::shared_ptr<CloseSignal>(new CloseSignal);
  }

  bool closed() const { return closed_.load(std::memory_order_acquire); }

  [[nodiscard]] Subscription OnClose(std::function<void()> callback) const;

  // The connection's side: the client has gone. Runs the callbacks; later
  // calls do nothing.
  void Fire();

 private:
  CloseSignal() = default;
  void Unsubscribe(std::uint64_t id) const;

  std::atomic<bool> closed_{false};
  // Held while callbacks run, so that an unsubscribe waits for them. The
  // subscriptions are the readers' own state, hence mutable.
  mutable std::mutex mu_;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
  mutable std::uint64_t next_id_ = 1;
};

}  // namespace platform::http
