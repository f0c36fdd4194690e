#pragma once

#include <boost/beast/http/fields.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/close_signal.h"

namespace platform::http {

// One parsed request, as handlers see it. The body has already been read and
// dropped by the time a handler runs.
struct Request {
  std::string method;       // as sent ("GET", "HEAD", ...)
  std::string target;       // raw request target
  std::string path;         // URL path, percent-decoded
  std::string raw_query;    // without '?'
  unsigned version = 11;    // 10 or 11
  std::string remote_addr;  // peer "ip:port"
  boost::beast::http::fields headers;
  // Fires when the client closes its connection before the reply; never
  // empty for a request a server read (tests may leave it empty).
  std::shared_ptr<const CloseSignal> client_closed;

  // Case-insensitive lookup of the first line of a header; "" when absent.
  std::string_view Header(std::string_view name) const;
  // A list header (Accept, Accept-Encoding, ...) as one value: the header sent
  // on several lines is one list, so the lines are joined with ", ". Empty
  // lines add nothing; "" when absent.
  std::string HeaderList(std::string_view name) const;
};

// The version named by the request line at the start of `raw` (the line ends
// at CRLF or where `raw` ends), as 10 * major + minor, when that line is
// well-formed: method SP target SP "HTTP/" DIGIT "." DIGIT. Nothing for any
// other line, so that a well-formed version the server does not speak can be
// told from a malformed request.
std::optional<unsigned> RequestLineVersion(std::string_view raw);

// The path and query of a request target.
struct Target {
  std::string path;       // percent-decoded; "" for "*" and authority forms
  std::string raw_query;  // without '?'
};

// Splits a request target (origin form "/p?q", absolute form "http://h/p?q",
// "*", or an authority for CONNECT) into its decoded path and raw query.
[[nodiscard]] Result<Target> ParseTarget(std::string_view method, std::string_view target);

}  // namespace platform::http
