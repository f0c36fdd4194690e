#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace platform::http {

// Buffers one reply; the connection sends it once the handler returns, with
// Content-Length set from the body. Headers count as they stand when the
// handler returns, so set them before writing.
class ResponseWriter {
 public:
  // The reply headers.
  boost::beast::http::fields& Header() { return header_; }

  // Sets the status; the first call wins.
  void WriteHeader(int status);

  // Appends to the body; a reply without a status by then becomes 200.
  void Write(std::string_view bytes);

  // The status set so far, 0 when none.
  int status() const { return status_; }
  const std::string& body() const { return body_; }

  // Hands the body over to the connection that sends it.
  std::string TakeBody() { return std::move(body_); }

 private:
  boost::beast::http::fields header_;
  std::string body_;
  int status_ = 0;
};

// Serves one request into a writer.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

// The plain-text error reply: the status, Content-Type "text/plain;
// charset=utf-8" in place of any set before, "X-Content-Type-Options: nosniff",
// and the message plus a newline as body.
void Error(ResponseWriter& w, std::string_view message, int status);

}  // namespace platform::http
