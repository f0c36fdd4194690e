#pragma once

#include <functional>
#include <optional>
#include <span>

#include "platform/core/error.h"
#include "platform/http/server.h"

namespace server {

struct Request;

// One middleware step of the metrics route. A step that refuses the request
// sets Error and makes the whole reply (as a rule through Fail); a step that
// lets it pass leaves Error empty and the reply untouched.
using HandlerFunc = std::function<void(Request&)>;

// One metrics request as it passes the middleware chain.
struct Request {
  const platform::http::Request& request;
  // The reply of a step that refuses the request.
  platform::http::Response response;
  std::optional<platform::Error> Error;
  // The server's chain, fixed before serving: viewed, not copied.
  std::span<const HandlerFunc> handlers;

  // Answers with the text of Error as the whole body (no newline), as
  // Content-Type "text/html". Called only once Error is set.
  void Fail(int code);
};

}  // namespace server
