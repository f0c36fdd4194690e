/*
 * Hands a single close event to callbacks registered from any thread, and ties each registration
 * to a handle that withdraws it. One mutex covers registering, withdrawing and firing, so a
 * withdrawal waits until a running Fire has finished.
 */
#include "platform/http/close_signal.h"

#include <utility>

namespace platform::http {

CloseSignal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::move(other.signal_)), id_(std::exchange(other.id_, 0)) {}

CloseSignal::Subscription& CloseSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    signal_ = std::move(other.signal_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CloseSignal::Subscription::~Subscription() { Reset(); }

void CloseSignal::Subscription::Reset() {
  if (id_ == 0) return;
  if (auto signal = signal_.lock()) signal->Unsubscribe(id_);
  id_ = 0;
  signal_.reset();
}

CloseSignal::Subscription CloseSignal::OnClose(std::function<void()> callback) const {
  std::unique_lock lock(mu_);
  // Fire sets the flag under this mutex too, so a callback is either stored before Fire walks the
  // map or finds the signal closed here; none is missed.
  if (closed()) {
    lock.unlock();
    callback();
    return {};
  }
  const std::uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(callback));
  return Subscription(weak_from_this(), id);
}

void CloseSignal::Unsubscribe(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void CloseSignal::Fire() {
  std::lock_guard lock(mu_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, callback] : callbacks_) callback();
  callbacks_.clear();
}

}  // namespace platform::http
