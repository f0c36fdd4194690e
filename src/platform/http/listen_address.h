#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::http {

struct HostPort {
  std::string host;  // without brackets; "" for every interface
  std::string port;
};

// Splits "host:port", ":port" or "[v6]:port".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);

// The endpoint to listen on: every interface (dual-stack where the system
// has IPv6) for an empty host, otherwise the host's first IPv4 address, or
// its first address when it has none. Resolving a name may block briefly.
[[nodiscard]] Result<boost::asio::ip::tcp::endpoint> ResolveListenEndpoint(
    boost::asio::io_context& ctx, const HostPort& hp);

}  // namespace platform::http
