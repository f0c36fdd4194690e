/*
 * Makes complete replies without waiting on anything, such as the plain-text errors that
 * ServeMux::Serve returns.
 */
#include "platform/http/response.h"

#include <string>

namespace platform::http {

namespace beast_http = boost::beast::http;

Response ErrorReply(std::string_view message, int status) {
  Response r;
  r.status = status;
  r.header.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  r.header.set("X-Content-Type-Options", "nosniff");
  r.body.reserve(message.size() + 1);
  r.body.append(message);
  r.body.push_back('\n');
  return r;
}

// Taken by value, so the coroutine's frame owns the reply until it is awaited.
boost::asio::awaitable<Response> Ready(Response response) { co_return response; }

}  // namespace platform::http
