#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace server {

// A one-shot notification: closed once, answered by one callback.
class ExitSignal {
 public:
  void Close() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      callback = std::move(on_close_);
    }
    if (callback) callback();
  }
  // Runs `callback` once the signal closes, on the thread that closes it, or
  // at once when it already has. One callback at most.
  void OnClose(std::function<void()> callback) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        on_close_ = std::move(callback);
        return;
      }
    }
    callback();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::function<void()> on_close_;
};

}  // namespace server
