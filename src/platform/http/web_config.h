#pragma once

// The web configuration file that protects an HTTP server: TLS, optionally
// with client certificates, and basic authentication. The format is the one
// Prometheus exporters share, so that a scrape configuration written for them
// works unchanged:
//
//   tls_server_config:
//     cert_file: server.crt          # both required when the section is there
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert   # default NoClientCert
//     client_ca_file: clients-ca.crt
//     min_version: TLS12             # TLS12 (default) or TLS13
//     max_version: TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...         # bcrypt hashes
//
// Unknown keys are errors: a misspelt key must not leave the endpoint open.

#include <map>
#include <optional>
#include <string>
#include <string_view>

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

enum class TlsVersion { kTls12, kTls13 };

struct TlsServerConfig {
  std::string cert_file{};  // PEM chain, leaf first
  std::string key_file{};   // PEM private key
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file{};  // PEM bundle; empty when client_auth does not verify
  TlsVersion min_version = TlsVersion::kTls12;
  std::optional<TlsVersion> max_version{};  // none: the newest the library has

  friend bool operator==(const TlsServerConfig&, const TlsServerConfig&) = default;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls{};                   // none: plain HTTP
  std::map<std::string, std::string> basic_auth_users{};  // user -> bcrypt hash; empty: no auth

  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

// Decodes and checks the text of a web configuration file. Relative file
// names are taken relative to `base_dir` (the file's own directory) when it is
// not empty. Errors name the key: "tls_server_config.min_version: unknown
// version \"TLS11\" (TLS12 or TLS13)", "yaml: line 3: unknown key ...".
[[nodiscard]] Result<WebConfig> ParseWebConfig(std::string_view text,
                                               std::string_view base_dir = {});

// Reads and decodes the file; errors begin with "web config file <path>: ".
[[nodiscard]] Result<WebConfig> LoadWebConfig(const std::string& path);

// The name of the value in the file ("RequireAndVerifyClientCert", "TLS13").
std::string_view Name(ClientAuth auth);
std::string_view Name(TlsVersion version);

}  // namespace platform::http
