/*
 * Prepares a server address for the connector: shows it in messages, rejects hosts and ports the
 * connector would read differently, and turns a host into numeric addresses. Resolve answers empty
 * and numeric hosts at once; only a name starts a lookup, which then races a timer set to the
 * deadline.
 */
#include "platform/mysql/address.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "platform/core/one_shot.h"
#include "platform/core/quote.h"

namespace platform::mysql {

namespace asio = boost::asio;
using Addresses = std::vector<asio::ip::address>;

std::string FormatAddress(std::string_view host, int64_t port) {
  // Only an IPv6 address holds a colon: "::1" with 3306 becomes "[::1]:3306".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<void> CheckAddress(std::string_view host, int64_t port) {
  // A colon alone is allowed, so IPv6 addresses pass.
  for (std::string_view bad : {";", "=", "://", ","}) {
    if (host.find(bad) != std::string_view::npos) {
      return Fail("invalid host {}: {} is not allowed in a host name", Quote(host), Quote(bad));
    }
  }
  if (port <= 0 || port > 65535) return Fail("invalid port {}: not a TCP port", port);
  return {};
}

asio::awaitable<Result<Addresses>> Resolve(asio::any_io_executor executor, std::string host,
                                           Deadline* deadline) {
  if (host.empty()) {
    co_return Addresses{asio::ip::make_address_v4("127.0.0.1"), asio::ip::make_address_v6("::1")};
  }
  boost::system::error_code ec;
  // Failing to parse is no error here, it only means the host is a name.
  auto numeric = asio::ip::make_address(host, ec);
  if (!ec) co_return Addresses{numeric};

  // The resolver runs getaddrinfo on a helper thread that cannot be
  // interrupted, so a dead name server is raced against the deadline rather
  // than waited for.
  auto result = std::make_shared<OneShot<Result<Addresses>>>();
  // The handler shares ownership of the resolver and the result, since the lookup may finish after
  // this coroutine has given up.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
  resolver->async_resolve(
      host, "", asio::ip::resolver_base::numeric_service,
      [result, resolver, host](const boost::system::error_code& error,
                               const asio::ip::tcp::resolver::results_type& found) {
        if (error) {
          result->Set(Fail("lookup {}: {}", host, error.message()));
          return;
        }
        Addresses addresses;
        for (const auto& entry : found) {
          auto address = entry.endpoint().address();
          // A lookup can list an address more than once; the first occurrence keeps its place in
          // the order.
          if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
          }
        }
        result->Set(std::move(addresses));
      });
  asio::steady_timer timer(executor);
  if (deadline != nullptr) {
    timer.expires_at(deadline->at);
    timer.async_wait([result, host](const boost::system::error_code& error) {
      if (!error) result->Set(Fail("lookup {}: timed out", host));
    });
  }
  auto addresses = co_await result->Wait();
  // A cancelled wait ends with an error, which its handler ignores.
  timer.cancel();
  // A lookup that fails before the deadline leaves `expired` alone, so the caller can tell the two
  // apart.
  if (!addresses && deadline != nullptr && std::chrono::steady_clock::now() >= deadline->at) {
    deadline->expired = true;
  }
  co_return addresses;
}

}  // namespace platform::mysql
