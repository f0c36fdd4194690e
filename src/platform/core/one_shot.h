#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

// A value delivered once, from any thread, to one waiting coroutine. The
// waiter resumes on its own executor, never inside Set, so Set may be called
// with locks held. Share it through a shared_ptr between setter and waiter.
template <class T>
class OneShot {
 public:
  // Delivers `value`; calls after the first are ignored.
  void Set(T value) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (set_) return;
      set_ = true;
      if (!waiter_) {
        value_.emplace(std::move(value));
        return;
      }
      waiter = std::move(waiter_);
    }
    waiter->Resume(std::move(value));
  }

  // Waits for the value. Await it at most once.
  boost::asio::awaitable<T> Wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (value_) {
            T value = std::move(*value_);
            lock.unlock();
            Deliver(std::move(handler), std::move(value));
          } else {
            waiter_ = std::make_unique<Handler<decltype(handler)>>(std::move(handler));
          }
        },
        boost::asio::use_awaitable);
  }

 private:
  // Runs the waiting coroutine on its own executor, as if the wait had
  // completed there.
  template <class H>
  static void Deliver(H handler, T value) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable {
      std::move(h)(std::move(v));
    });
  }

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume(T value) = 0;
  };
  template <class H>
  struct Handler : Waiter {
    explicit Handler(H h) : handler(std::move(h)) {}
    void Resume(T value) override { Deliver(std::move(handler), std::move(value)); }
    H handler;
  };

  std::mutex mutex_;
  bool set_ = false;
  std::optional<T> value_;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace platform
