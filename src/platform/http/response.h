#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace platform::http {

// One reply, as a handler returns it. The connection sends it with
// Content-Length set from the body and a Date header unless one is set; a
// reply to HEAD, or with a status that has no body, goes without the body.
struct Response {
  int status = 200;
  boost::beast::http::fields header;
  std::string body;
};

// Answers one request.
using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

// The plain-text error reply: the status, Content-Type "text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", and the message plus a
// newline as body.
Response ErrorReply(std::string_view message, int status);

// A reply already made, as the awaitable a Handler returns; lets handlers
// that never wait stay plain functions.
boost::asio::awaitable<Response> Ready(Response response);

}  // namespace platform::http
