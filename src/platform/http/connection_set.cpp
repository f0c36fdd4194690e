/*
 * Tracks open connections and their states under one mutex so that a shutdown can close idle ones
 * and wait for the rest. Sessions move their connection between states, and a false result tells
 * them to stop. BeginShutdown stores its callback while connections remain, and the Remove that
 * empties the set runs it.
 */
#include "platform/http/connection_set.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace platform::http {

bool ConnectionSet::Add(std::shared_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return false;
  // The raw key is read first, since c is moved from in the next call and argument evaluation
  // order is not fixed.
  const Connection* key = c.get();
  conns_.emplace(key, std::move(c));
  return true;
}

void ConnectionSet::Remove(const Connection& c) {
  // Taken out under the lock but called after it is released, so the callback can use this set
  // without deadlocking.
  std::function<void()> drained;
  {
    std::lock_guard lock(mu_);
    conns_.erase(&c);
    if (shutting_down_ && conns_.empty()) drained = std::exchange(drained_, nullptr);
  }
  if (drained) drained();
}

bool ConnectionSet::SetActive(Connection& c) {
  std::lock_guard lock(mu_);
  if (c.state == Connection::State::kClosed) return false;
  c.state = Connection::State::kActive;
  return true;
}

bool ConnectionSet::SetIdle(Connection& c) {
  std::lock_guard lock(mu_);
  if (shutting_down_ || c.state == Connection::State::kClosed) return false;
  c.state = Connection::State::kIdle;
  return true;
}

bool ConnectionSet::SetLingering(Connection& c) {
  std::lock_guard lock(mu_);
  if (c.state == Connection::State::kClosed) return false;
  // Marked idle so that a shutdown may cut the linger short; unlike SetIdle, this is still allowed
  // while shutting down.
  c.state = Connection::State::kIdle;
  return true;
}

void ConnectionSet::BeginShutdown(std::function<void()> drained) {
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    CloseIdleLocked();
    if (!conns_.empty()) {
      drained_ = std::move(drained);
      return;
    }
  }
  if (drained) drained();
}

void ConnectionSet::CloseIdleLocked() {
  for (auto& [key, c] : conns_) {
    if (c->state != Connection::State::kIdle) continue;
    c->state = Connection::State::kClosed;
    // The socket is only touched on its own strand; the session wakes with
    // operation_aborted and ends.
    boost::asio::post(c->socket.get_executor(), [c] {
      boost::system::error_code ignored;
      c->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      c->socket.close(ignored);
    });
  }
}

bool ConnectionSet::shutting_down() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

}  // namespace platform::http
