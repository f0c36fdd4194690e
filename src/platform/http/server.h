#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/serve_mux.h"
#include "platform/http/session.h"

namespace platform::http {

// The result of Serve once Shutdown has begun (ErrorCode::kClosed).
inline constexpr std::string_view kServerClosedMessage = "http: Server closed";
bool IsServerClosed(const platform::Error& err);

// An HTTP/1.1 server: one coroutine per connection on the given io_context,
// keep-alive, request bodies read and dropped, no read, write or idle
// time-outs; plain HTTP, or HTTPS once given TLS settings. The io_context must
// outlive the server.
//
//   Server server(ctx, "127.0.0.1:8080", handler);
//   if (auto r = server.Listen(); !r) return r;
//   auto served = co_await server.Serve();      // until Shutdown
//   ... co_await server.Shutdown(std::chrono::steady_clock::now() + 1s);
class Server {
 public:
  // `address` is "host:port", ":port" (every interface) or "[v6]:port".
  Server(boost::asio::io_context& ctx, std::string address, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Where the server reports errors it cannot return (handler exceptions,
  // retried accept failures). Set before Serve.
  void SetErrorLog(ErrorLog log);
  // Where routine failures go that only matter when looking into a problem:
  // failed TLS handshakes, which port scanners cause all day. Set before Serve.
  void SetDebugLog(ErrorLog log);
  // The web configuration the handler was wrapped with (Protect): HTTPS with
  // its current TLS settings at each handshake when it serves TLS. Set before
  // Serve.
  void SetWebConfig(std::shared_ptr<WebConfigStore> web);
  // Empty without one; its Reload() reads the file again (as on SIGHUP).
  const std::shared_ptr<WebConfigStore>& web_config() const;

  const std::string& address() const { return address_; }

  // Resolves the address and binds; errors read like
  // "listen tcp 127.0.0.1:8080: bind: Address already in use".
  [[nodiscard]] Result<void> Listen();

  // The bound endpoint (the real port when listening on port 0); valid after Listen.
  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Accepts and serves until Shutdown, then returns the server-closed error;
  // any other error means accepting failed.
  [[nodiscard]] boost::asio::awaitable<Result<void>> Serve();

  // Stops accepting, closes idle connections at once and waits until the
  // connections in the middle of a request have sent their reply and closed.
  // Returns "context deadline exceeded" (ErrorCode::kTimedOut) when some
  // outlast the deadline; those stay open.
  [[nodiscard]] boost::asio::awaitable<Result<void>> Shutdown(
      std::chrono::steady_clock::time_point deadline);

  // Shared with the accept loop and the sessions.
  struct State;

 private:
  boost::asio::io_context& ctx_;
  std::string address_;
  std::shared_ptr<State> state_;
  boost::asio::ip::tcp::endpoint local_;
};

}  // namespace platform::http
