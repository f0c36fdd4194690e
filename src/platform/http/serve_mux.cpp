/*
 * Routes a request to the handler registered for its path, or answers it with a redirect or an
 * error. Handle fills a map of patterns and a list of those ending in '/'. Serve first redirects
 * paths that are not canonical, then asks Match for the handler and awaits it.
 */
#include "platform/http/serve_mux.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cstdint>
#include <limits>

#include "platform/core/quote.h"
#include "platform/http/clean_path.h"
#include "platform/http/html.h"

namespace platform::http {
namespace {

namespace beast_http = boost::beast::http;

// The longest header value the reply can carry (the header's own limit,
// less the room it keeps for the line's end).
constexpr std::size_t kMaxLocation = std::numeric_limits<std::uint16_t>::max() - 2;

Response Redirect(const Request& r, std::string_view path) {
  // `path` is decoded, so it is encoded again with '/' kept beside the path characters: a '?' in a
  // name becomes %3F and cannot start a query. The raw query was never decoded and is appended as
  // it is.
  constexpr auto kPathChars = boost::urls::pchars + '/';
  std::string location = boost::urls::encode(path, kPathChars);
  if (!r.raw_query.empty()) {
    location += '?';
    location += r.raw_query;
  }
  // A request that fits the request header limit can still make a Location
  // that no reply header can hold.
  if (location.size() > kMaxLocation) return ErrorReply("URI Too Long", 414);
  Response res;
  res.status = 301;
  res.header.set(beast_http::field::location, location);
  if (r.method == "GET" || r.method == "HEAD") {
    res.header.set(beast_http::field::content_type, "text/html; charset=utf-8");
    res.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return res;
}

}  // namespace

Result<void> ServeMux::Handle(std::string pattern, Handler handler) {
  const auto invalid = [&](std::string_view why) {
    return Fail("invalid pattern {}: {}", Quote(pattern), why);
  };
  if (pattern.empty()) return invalid("empty pattern");
  if (pattern.front() != '/') {
    return invalid("must begin with \"/\" (host and method prefixes are not supported)");
  }
  if (pattern.find_first_of("{}") != std::string::npos) {
    return invalid("braces are not supported");
  }
  if (!handler) return invalid("no handler");
  // When the key exists, try_emplace moves from neither argument, so `pattern` is still whole for
  // the message below.
  auto [it, inserted] = patterns_.try_emplace(std::move(pattern), std::move(handler));
  if (!inserted) return invalid("already registered");

  if (it->first.back() == '/') {
    // Map nodes never move, so this view of the key stays valid as more patterns are added.
    subtrees_.push_back(it->first);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  }
  return {};
}

const Handler* ServeMux::Match(std::string_view path) const {
  if (auto it = patterns_.find(path); it != patterns_.end()) return &it->second;
  // Longest first, so the first hit wins: with "/a/" and "/a/b/" registered, "/a/b/c" goes to
  // "/a/b/".
  for (auto subtree : subtrees_) {
    if (path.starts_with(subtree)) return &patterns_.find(subtree)->second;
  }
  return nullptr;
}

boost::asio::awaitable<Response> ServeMux::Serve(const Request& r) const {
  // Paths that do not begin with '/' ("*", CONNECT) are matched as they are.
  if (!r.path.empty() && r.path.front() == '/') {
    const std::string clean = CleanPath(r.path);
    // Tested before the plain clean-up, so one redirect does both: with only "/docs/" registered,
    // "/x/../docs" goes straight to "/docs/".
    if (clean.back() != '/' && !patterns_.contains(clean) && patterns_.contains(clean + '/')) {
      co_return Redirect(r, clean + '/');
    }
    if (clean != r.path) co_return Redirect(r, clean);
  }
  const Handler* handler = Match(r.path);
  if (handler == nullptr) co_return ErrorReply("404 page not found", 404);
  co_return co_await (*handler)(r);
}

}  // namespace platform::http
