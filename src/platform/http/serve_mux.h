#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

// Dispatches requests by URL path. A pattern without a trailing slash matches
// that path only; one with a trailing slash matches that path and everything
// below it; the longest matching pattern wins. Methods and the query play no
// part. Patterns are registered before serving and only read afterwards, so
// serving needs no lock.
class ServeMux {
 public:
  // Registers a pattern. Refuses empty patterns, patterns that do not begin
  // with '/' (host or method prefixes), patterns with braces, patterns already
  // registered and empty handlers.
  [[nodiscard]] Result<void> Handle(std::string pattern, Handler handler);

  // Runs the matching handler. Non-canonical paths get 301 to the canonical
  // path, a subtree root asked for without its slash gets 301 to the path with
  // it (query kept, no handler runs); no match gets 404 "404 page not found".
  boost::asio::awaitable<Response> Serve(const Request& r) const;

 private:
  const Handler* Match(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> patterns_;
  std::vector<std::string_view> subtrees_;  // keys of patterns_ ending in '/', longest first
};

}  // namespace platform::http
