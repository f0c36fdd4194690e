/*
 * Collects a reply in memory, where the first status sticks, whether set outright or implied by a
 * write.
 */
#include "platform/http/response_writer.h"

namespace platform::http {

namespace beast_http = boost::beast::http;

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  // 0 means no status yet; after this a later WriteHeader changes nothing.
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  // A length set for another body would not fit this one.
  w.Header().erase(beast_http::field::content_length);
  w.Header().set(beast_http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace platform::http
