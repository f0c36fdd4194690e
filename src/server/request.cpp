#include "server/request.h"

namespace server {

void Request::Fail(int code) {
  response_writer.Header().set(boost::beast::http::field::content_type, "text/html");
  response_writer.WriteHeader(code);
  response_writer.Write(Error ? Error->message() : std::string());
}

}  // namespace server
