/*
 * Turns a listen address given as text into an endpoint in two steps. SplitHostPort separates host
 * and port by syntax alone, and ResolveListenEndpoint then looks them up, which also lets the port
 * be a service name. Failures at either step come back as error results that quote the offending
 * part.
 */
#include "platform/http/listen_address.h"

#include <boost/asio/error.hpp>

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The resolver takes a decimal port above 65535 modulo 65536 and would listen
// on some other port; such a number is refused instead.
bool IsDecimalOutOfRange(std::string_view port) {
  if (port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    // A port with another character may be a service name and is left to the resolver.
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Returning at the first excess keeps value from overflowing, however many digits follow:
    // "65536" is caught at its last digit, when 6553 * 10 + 6 passes the limit.
    if (value > 65535) return true;
  }
  return false;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  const auto missing_port = [&] { return Fail("address {}: missing port in address", address); };
  HostPort out;
  std::string_view rest;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Fail("address {}: missing ']' in address", address);
    // For "[::1]:80" the bracket closes at index 4, so the host is "::1" and the rest is ":80".
    out.host = std::string(address.substr(1, close - 1));
    rest = address.substr(close + 1);
    if (rest.empty()) return missing_port();
    if (rest.front() != ':') return Fail("address {}: unexpected text after ']'", address);
    rest.remove_prefix(1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return missing_port();
    const auto host = address.substr(0, colon);
    // An IPv6 address without brackets is ambiguous: in "::1:80" the last part could be a port or
    // belong to the address.
    if (host.find(':') != std::string_view::npos) {
      return Fail("address {}: too many colons in address", address);
    }
    out.host = std::string(host);
    rest = address.substr(colon + 1);
  }
  out.port = std::string(rest);
  return out;
}

Result<tcp::endpoint> ResolveListenEndpoint(asio::io_context& ctx, const HostPort& hp) {
  if (IsDecimalOutOfRange(hp.port)) return Fail("address {}: invalid port", hp.port);
  tcp::resolver resolver(ctx);
  boost::system::error_code ec;
  // For every interface the lookup only turns the port into a number; the
  // wildcard address is the IPv6 one, which the caller opens dual-stack.
  const auto results = hp.host.empty()
                           ? resolver.resolve(tcp::v4(), "", hp.port, tcp::resolver::passive, ec)
                           : resolver.resolve(hp.host, hp.port, ec);
  // Checked before the general error so that the message names the port rather than the host.
  if (ec == asio::error::service_not_found) return Fail("lookup tcp/{}: unknown port", hp.port);
  if (ec) return Fail("lookup {}: {}", hp.host, ec.message());
  if (results.empty()) return Fail("lookup {}: no such host", hp.host);
  if (hp.host.empty()) return tcp::endpoint(tcp::v6(), results.begin()->endpoint().port());
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace platform::http
