#pragma once

// The web configuration file that protects an HTTP server: TLS, optionally
// with client certificates, basic authentication, extra response headers and
// a rate limit. The format is the one Prometheus exporters share, so that one
// file can serve every exporter of a host:
//
//   tls_server_config:
//     cert_file: server.crt          # or cert: inline PEM
//     key_file: server.key           # or key: inline PEM
//     client_auth_type: RequireAndVerifyClientCert   # default NoClientCert
//     client_ca_file: clients-ca.crt # or client_ca: inline PEM
//     client_allowed_sans: [scraper.example.org]
//     min_version: TLS12             # TLS10 to TLS13; below TLS12 means TLS12
//     max_version: TLS13
//     cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]   # Go's names
//     prefer_server_cipher_suites: true
//     curve_preferences: [X25519, CurveP256]
//   http_server_config:
//     http2: true                    # accepted; the server speaks HTTP/1.1
//     headers:
//       Strict-Transport-Security: max-age=31536000
//   basic_auth_users:
//     prometheus: $2y$10$...         # bcrypt hashes
//   rate_limit:
//     interval: 1s                   # one request more per interval; 0: no limit
//     burst: 10
//
// Unknown keys are errors: a misspelt key must not leave the endpoint open.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"

namespace platform::http {

// Whether and how the server asks for a client certificate.
enum class ClientAuth {
  kNoClientCert,                // never asks
  kRequestClientCert,           // asks; takes any answer, verifies nothing
  kRequireAnyClientCert,        // requires one; does not verify it
  kVerifyClientCertIfGiven,     // asks; verifies one that is sent
  kRequireAndVerifyClientCert,  // requires one and verifies it
};

// The versions the file may name. This server speaks TLS 1.2 and 1.3 only;
// the older two are accepted in min_version, where they mean TLS 1.2.
enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

// An elliptic-curve group for the key exchange, as the file names it.
enum class Curve { kX25519, kP256, kP384, kP521 };

// A cipher suite named in cipher_suites: Go's name, and the library's name of
// the same TLS 1.2 suite. TLS 1.3 suites may be named too, as in the other
// exporters, and change nothing: the list is for TLS 1.2 and older.
struct CipherSuite {
  std::string name;     // "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"
  std::string openssl;  // "ECDHE-RSA-AES128-GCM-SHA256"; empty for a TLS 1.3 suite
  friend bool operator==(const CipherSuite&, const CipherSuite&) = default;
};

struct TlsServerConfig {
  // The certificate and key: a file each, or inline PEM text; a file wins
  // over text given beside it.
  std::string cert_file{};  // PEM chain, leaf first
  std::string key_file{};   // PEM private key
  std::string cert{};
  std::string key{};
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  // Authorities for client certificates; neither: the system's trust store.
  std::string client_ca_file{};
  std::string client_ca{};
  // A client certificate must carry one of these as a DNS name, e-mail
  // address, IP address or URI; empty: any certificate the mode accepts.
  std::vector<std::string> client_allowed_sans{};
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
  std::vector<CipherSuite> cipher_suites{};  // empty: ECDHE with AEAD only
  bool prefer_server_cipher_suites = true;
  std::vector<Curve> curve_preferences{};  // empty: X25519, P-256, P-384, P-521

  friend bool operator==(const TlsServerConfig&, const TlsServerConfig&) = default;
};

struct HttpServerConfig {
  bool http2 = true;  // accepted for compatibility; ALPN always says http/1.1
  // Sent on every response; only the names the format allows.
  std::map<std::string, std::string> headers{};
  friend bool operator==(const HttpServerConfig&, const HttpServerConfig&) = default;
};

// A token bucket over every request: `burst` tokens, one more each
// `interval`; a request that finds none gets 429. No limit when the interval
// is zero.
struct RateLimitConfig {
  platform::Duration interval{0};
  int64_t burst = 0;
  bool enabled() const { return interval.count() > 0; }
  friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls{};                   // none: plain HTTP
  HttpServerConfig http{};                                //
  std::map<std::string, std::string> basic_auth_users{};  // user -> bcrypt hash; empty: no auth
  RateLimitConfig rate_limit{};
  // What the file asks for that is served otherwise, to be logged as warnings
  // ("tls_server_config.min_version: ...").
  std::vector<std::string> warnings{};

  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

// Decodes and checks the text of a web configuration file. Relative file
// names are taken relative to `base_dir` (the file's own directory) when it is
// not empty. Errors name the key: "tls_server_config.min_version: unknown
// version \"TLS14\" (TLS10, TLS11, TLS12 or TLS13)", "yaml: line 3: unknown
// key ...".
[[nodiscard]] Result<WebConfig> ParseWebConfig(std::string_view text,
                                               std::string_view base_dir = {});

// Reads and decodes the file; errors begin with "web config file <path>: ".
[[nodiscard]] Result<WebConfig> LoadWebConfig(const std::string& path);

// The name of the value in the file ("RequireAndVerifyClientCert", "TLS13",
// "CurveP256").
std::string_view Name(ClientAuth auth);
std::string_view Name(TlsVersion version);
std::string_view Name(Curve curve);
// The library's name of a group ("P-256").
std::string_view GroupName(Curve curve);

}  // namespace platform::http
