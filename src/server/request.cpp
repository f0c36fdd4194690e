/*
 * Turns a refusal into a reply, with an empty body when Error is unset.
 */
#include "server/request.h"

namespace server {

void Request::Fail(int code) {
  response.header.set(boost::beast::http::field::content_type, "text/html");
  response.status = code;
  response.body = Error ? Error->message() : std::string();
}

}  // namespace server
