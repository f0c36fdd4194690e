#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform::http {

// One accepted connection, shared by its session and the server's set. The
// socket belongs to a strand: only the session and work posted to that strand
// touch it.
struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}

  enum class State {
    kIdle,    // waiting for a request, or lingering before close: may be closed at once
    kActive,  // reading a request, running its handler or writing its reply
    kClosed,  // closed by the server; the session ends at its next step
  };

  boost::asio::ip::tcp::socket socket;
  State state = State::kIdle;  // guarded by the set's mutex
};

// The open connections of a server and whether it is shutting down. Sessions
// run on several threads at once, so every change goes through one mutex.
class ConnectionSet {
 public:
  // Adds a new (idle) connection; false once shutting down.
  [[nodiscard]] bool Add(std::shared_ptr<Connection> c);
  void Remove(const Connection& c);

  // A request starts; false when the server has already closed the connection.
  [[nodiscard]] bool SetActive(Connection& c);
  // A reply is done and the next request may follow; false once shutting down
  // or closed, and the session then closes the connection.
  [[nodiscard]] bool SetIdle(Connection& c);
  // The session is about to close; false when the server already has.
  [[nodiscard]] bool SetLingering(Connection& c);

  // Refuses new connections from now on and closes every idle one.
  // `drained` runs once, when the last connection has left the set (at once
  // when it is empty already), on the thread that removed it.
  void BeginShutdown(std::function<void()> drained);

  bool shutting_down() const;

 private:
  void CloseIdleLocked();

  mutable std::mutex mu_;
  bool shutting_down_ = false;
  std::function<void()> drained_;
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> conns_;
};

}  // namespace platform::http
