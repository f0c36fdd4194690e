#pragma once

#include <mysql.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <tuple>

namespace platform::mysql {

// A point in time after which the waits of one exchange give up. When it
// passes, the connector is resumed with MYSQL_WAIT_TIMEOUT, which fails the
// exchange cleanly, and `expired` tells the caller the failure is ours.
struct Deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  bool expired = false;
};

// Waits, without blocking a thread, for what the connector's wait mask asks
// of one connection: its socket readable or writable, and the connector's own
// timeout (MYSQL_WAIT_TIMEOUT, mysql_get_timeout_value_ms) or a deadline,
// whichever comes first.
//
// The reactor watches a duplicate of the connector's socket, registered once
// and kept for the life of the connection: a wait then costs one re-arm of
// that registration instead of a registration and a removal. Being our own
// descriptor, it stays valid however the connector ends its socket (it closes
// it inside a failing call), so the registration can never outlive the
// descriptor it was made for. The duplicate is made anew when the
// connector's socket changes (a handle has one socket once it is connected).
// Waits for writing, rare once logged in, borrow the connector's socket for
// the one wait instead: a write interest left on the lasting registration
// would wake the reactor on every later wait, as the socket is nearly always
// writable.
//
// One wait at a time; not safe for concurrent use.
class SocketWatch {
 public:
  explicit SocketWatch(const boost::asio::any_io_executor& executor);
  // Removes the registration and closes the duplicate; the connector's own
  // socket is left alone.
  ~SocketWatch();
  SocketWatch(SocketWatch&&) noexcept = default;
  SocketWatch& operator=(SocketWatch&&) = delete;
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Returns the events for the matching _cont call.
  [[nodiscard]] boost::asio::awaitable<int> Wait(MYSQL* mysql, int mask, Deadline* deadline);

  // The common wait, reading a reply with no time limit, as one reactor
  // operation and no coroutine of its own: true when `mask` asks for that,
  // and WaitToRead then serves it.
  bool IsPlainRead(MYSQL* mysql, int mask, const Deadline* deadline) {
    return mask == MYSQL_WAIT_READ && deadline == nullptr &&
           Watch(static_cast<int>(mysql_get_socket(mysql)));
  }
  auto WaitToRead() {
    return duplicate_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                 boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Drops the registration and the duplicate now, before the socket it
  // mirrors goes away for good.
  void Reset();

 private:
  // The duplicate for the connector's socket `fd`, made when it changed.
  // False when there is none or it cannot be made.
  bool Watch(int fd);

  boost::asio::posix::stream_descriptor duplicate_;
  int source_ = -1;  // the connector's socket that `duplicate_` mirrors
};

// Runs one non-blocking connector call to its end: `start()` begins it and
// `cont(events)` resumes it; both return the connector's wait mask, 0 once
// the call is done (its result is wherever the call itself put it). Must not
// be cancelled half-way: the connector's suspended call would be left behind.
template <class Start, class Cont>
boost::asio::awaitable<void> RunAsync(MYSQL* mysql, SocketWatch& watch, Start start, Cont cont,
                                      Deadline* deadline = nullptr) {
  int status = start();
  while (status != 0) {
    if (watch.IsPlainRead(mysql, status, deadline)) {
      // On an error, the connector's own read finds out what went wrong.
      std::ignore = co_await watch.WaitToRead();
      status = cont(MYSQL_WAIT_READ);
    } else {
      status = cont(co_await watch.Wait(mysql, status, deadline));
    }
  }
}

}  // namespace platform::mysql
