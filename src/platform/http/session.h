#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/connection_set.h"
#include "platform/http/response.h"
#include "platform/http/web_config_store.h"

namespace platform::http {

using ErrorLog = std::function<void(std::string_view)>;

// What every session of one server shares.
struct SessionShared {
  ConnectionSet connections;
  Handler handler;
  ErrorLog error_log;  // may be empty
  ErrorLog debug_log;  // may be empty; what is routine on an open port (failed handshakes)
  // The web configuration, when there is one; HTTPS when it serves TLS.
  std::shared_ptr<WebConfigStore> web;

  bool tls() const { return web && web->serves_tls(); }

  void LogError(std::string_view message) const {
    if (error_log) error_log(message);
  }
  void LogDebug(std::string_view message) const {
    if (debug_log) debug_log(message);
  }
};

// Serves requests on one connection until the peer closes it, a request asks
// to close, the server shuts down or an error ends it; then leaves the set.
// With TLS, the first byte the client sends decides: a TLS handshake, or a
// plain-HTTP request that gets 400 and the connection closes. Runs on the
// connection socket's strand.
boost::asio::awaitable<void> RunSession(std::shared_ptr<Connection> conn,
                                        std::shared_ptr<SessionShared> shared);

}  // namespace platform::http
