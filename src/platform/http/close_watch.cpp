#include "platform/http/close_watch.h"

#include <poll.h>

#include <boost/system/error_code.hpp>

namespace platform::http {

namespace {

// Whether the peer has closed its side of the connection (or reset it), also
// when unread bytes (a pipelined request, a TLS alert) wait before the end.
bool PeerClosed(boost::asio::ip::tcp::socket& socket) {
  pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

CloseWatch::CloseWatch(std::shared_ptr<Connection> conn, std::shared_ptr<CloseSignal> signal)
    : state_(std::make_shared<State>(State{std::move(conn), std::move(signal)})) {
  Arm(state_);
}

void CloseWatch::Stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->conn->socket.cancel(ignored);
}

void CloseWatch::Arm(const std::shared_ptr<State>& state) {
  using tcp = boost::asio::ip::tcp;
  state->conn->socket.async_wait(tcp::socket::wait_read, [state](boost::system::error_code ec) {
    if (!ec && !state->stopped) Arm(state);
  });
  if (PeerClosed(state->conn->socket)) {
    state->stopped = true;
    boost::system::error_code ignored;
    state->conn->socket.cancel(ignored);
    state->signal->Fire();
  }
}

}  // namespace platform::http
