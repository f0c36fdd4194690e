#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/connection_set.h"
#include "platform/http/response.h"

namespace platform::http {

using ErrorLog = std::function<void(std::string_view)>;

// What every session of one server shares.
struct SessionShared {
  ConnectionSet connections;
  Handler handler;
  ErrorLog error_log;  // may be empty

  void LogError(std::string_view message) const {
    if (error_log) error_log(message);
  }
};

// Serves requests on one connection until the peer closes it, a request asks
// to close, the server shuts down or an error ends it; then leaves the set.
// Runs on the connection socket's strand.
boost::asio::awaitable<void> RunSession(std::shared_ptr<Connection> conn,
                                        std::shared_ptr<SessionShared> shared);

}  // namespace platform::http
