#pragma once

#include <mysql.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace platform::mysql {

// A point in time after which the waits of one exchange give up. When it
// passes, the connector is resumed with MYSQL_WAIT_TIMEOUT, which fails the
// exchange cleanly, and `expired` tells the caller the failure is ours.
struct Deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  bool expired = false;
};

// Waits, without blocking a thread, for what the connector's wait mask asks:
// the connection's socket readable or writable, and the connector's own
// timeout (MYSQL_WAIT_TIMEOUT, mysql_get_timeout_value_ms) or `deadline`,
// whichever comes first. Returns the events for the matching _cont call.
// The socket is read afresh each time (it changes while a connect tries
// addresses) and is only borrowed: the connector owns and closes it.
[[nodiscard]] boost::asio::awaitable<int> WaitForEvents(MYSQL* mysql, int mask, Deadline* deadline);

// Runs one non-blocking connector call to its end: `start()` begins it and
// `cont(events)` resumes it; both return the connector's wait mask, 0 once
// the call is done (its result is wherever the call itself put it). Must not
// be cancelled half-way: the connector's suspended call would be left behind.
template <class Start, class Cont>
boost::asio::awaitable<void> RunAsync(MYSQL* mysql, Start start, Cont cont,
                                      Deadline* deadline = nullptr) {
  int status = start();
  while (status != 0) {
    const int events = co_await WaitForEvents(mysql, status, deadline);
    status = cont(events);
  }
}

}  // namespace platform::mysql
