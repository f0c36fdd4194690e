/*
 * Judges a URI in two steps, first its syntax and then its scheme.
 */
#include "utils/uri_check.h"

#include <boost/url/parse.hpp>
#include <string>

#include "platform/core/quote.h"

namespace utils {

platform::Result<void> ValidateURI(std::string_view uri) {
  // Read as an HTTP request target: an absolute path, or an absolute URI.
  const bool path_only = uri.starts_with('/');
  // A bare path such as "/metrics" is parsed as a path so that it gets through to the scheme check
  // and fails there with an empty scheme, instead of being reported as a format error.
  const auto parsed = path_only ? boost::urls::parse_origin_form(uri) : boost::urls::parse_uri(uri);
  if (!parsed) {
    return platform::Fail("invalid URI format: parse {}: invalid request target: {}",
                          platform::Quote(uri), parsed.error().message());
  }
  std::string scheme(parsed->scheme());
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme == "http" || scheme == "https") return {};
  return platform::Fail("unsupported scheme: {}", scheme);
}

}  // namespace utils
