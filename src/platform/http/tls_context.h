#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "platform/core/error.h"
#include "platform/http/web_config.h"

namespace platform::http {

// Builds a server context from `config`: its certificate and key (files or
// inline text), client certificates as client_auth_type, client_ca and
// client_allowed_sans ask, TLS 1.2 at least whatever min_version says, and:
//
// - TLS 1.2 suites: the ones named, in that order; by default ECDHE with
//   AEAD only (no static RSA key exchange, no CBC). TLS 1.3 suites: AES-128
//   first, as the other exporters order them.
// - The server's order of suites unless prefer_server_cipher_suites is false.
// - Groups: curve_preferences, by default X25519, P-256, P-384, P-521, and
//   always chosen by the server's order among those the client supports, even
//   when that costs the client a second key share (a HelloRetryRequest): the
//   system's OpenSSL clients offer P-384 first, which costs the server several
//   times what X25519 does.
// - ALPN: "http/1.1" when the client offers it; a client offering only h2 is
//   served without ALPN.
//
// Errors name the key and the file: "tls_server_config.key_file: /etc/x.key:
// ...", "tls_server_config.cipher_suites: TLS_RSA_WITH_AES_128_CBC_SHA
// (AES128-SHA) is not available in this OpenSSL".
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const TlsServerConfig& config);

}  // namespace platform::http
