#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/mysql/async.h"

namespace platform::mysql {

// The server's address as messages show it: "host:port", "[v6]:port".
std::string FormatAddress(std::string_view host, int64_t port);

// Checks that `host` only names a host: the connector reads a host holding
// ";" or "=" as a connection string, "://" as a plugin address and "," as a
// list of hosts. Checks that `port` is a TCP port (0 is refused: the
// connector would quietly replace it with a default).
[[nodiscard]] Result<void> CheckAddress(std::string_view host, int64_t port);

// The numeric addresses for `host`, so the connector never resolves a name
// itself (its resolver blocks the calling thread). An address is taken as
// is; an empty host is the local system (127.0.0.1, then ::1); a name is
// resolved on Asio's resolver, no later than `deadline`.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> Resolve(
    boost::asio::any_io_executor executor, std::string host, Deadline* deadline);

}  // namespace platform::mysql
