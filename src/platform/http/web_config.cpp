#include "platform/http/web_config.h"

#include <array>
#include <filesystem>
#include <utility>

#include "platform/core/input_file.h"
#include "platform/core/quote.h"
#include "platform/yaml/decoder.h"

namespace platform::http {

namespace {

// The file as written, before its values are checked.
struct RawTls {
  std::string cert_file, key_file, client_auth_type, client_ca_file, min_version, max_version;
  friend bool operator==(const RawTls&, const RawTls&) = default;
};
struct RawWebConfig {
  RawTls tls;
  std::map<std::string, std::string> users;
};

platform::yaml::Schema YamlSchema(RawWebConfig& c) {
  platform::yaml::Schema tls;
  tls.Field("cert_file", c.tls.cert_file)
      .Field("key_file", c.tls.key_file)
      .Field("client_auth_type", c.tls.client_auth_type)
      .Field("client_ca_file", c.tls.client_ca_file)
      .Field("min_version", c.tls.min_version)
      .Field("max_version", c.tls.max_version)
      .Strict();
  platform::yaml::Schema schema;
  schema.Field("tls_server_config", std::move(tls)).Field("basic_auth_users", c.users).Strict();
  return schema;
}

constexpr std::array kClientAuths = {
    ClientAuth::kNoClientCert, ClientAuth::kRequestClientCert, ClientAuth::kRequireAnyClientCert,
    ClientAuth::kVerifyClientCertIfGiven, ClientAuth::kRequireAndVerifyClientCert};
constexpr std::array kVersions = {TlsVersion::kTls12, TlsVersion::kTls13};

Result<ClientAuth> ParseClientAuth(std::string_view text) {
  if (text.empty()) return ClientAuth::kNoClientCert;
  for (ClientAuth a : kClientAuths) {
    if (Name(a) == text) return a;
  }
  return Fail(
      "tls_server_config.client_auth_type: unknown value {} (NoClientCert, RequestClientCert, "
      "RequireAnyClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert)",
      Quote(text));
}

// TLS 1.0 and 1.1 are refused on purpose: the system's OpenSSL disables them
// at its default security level, so allowing them here would only pretend.
Result<TlsVersion> ParseVersion(std::string_view key, std::string_view text) {
  for (TlsVersion v : kVersions) {
    if (Name(v) == text) return v;
  }
  return Fail("tls_server_config.{}: unknown version {} (TLS12 or TLS13)", key, Quote(text));
}

bool IsBase64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", then 22
// characters of salt and 31 of hash in bcrypt's base-64 alphabet.
bool IsBcryptHash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : h.substr(7)) {
    if (!IsBase64Char(c)) return false;
  }
  return true;
}

std::string Resolve(const std::string& file, std::string_view base_dir) {
  if (file.empty() || base_dir.empty() || file.front() == '/') return file;
  return (std::filesystem::path(base_dir) / file).string();
}

Result<std::optional<TlsServerConfig>> CheckTls(const RawTls& raw, std::string_view base_dir) {
  if (raw == RawTls{}) return std::nullopt;
  if (raw.cert_file.empty()) return Fail("tls_server_config.cert_file: required");
  if (raw.key_file.empty()) return Fail("tls_server_config.key_file: required");
  TlsServerConfig tls;
  tls.cert_file = Resolve(raw.cert_file, base_dir);
  tls.key_file = Resolve(raw.key_file, base_dir);
  tls.client_ca_file = Resolve(raw.client_ca_file, base_dir);

  auto auth = ParseClientAuth(raw.client_auth_type);
  if (!auth) return Fail(auth.error());
  tls.client_auth = *auth;
  const bool verifies = *auth == ClientAuth::kVerifyClientCertIfGiven ||
                        *auth == ClientAuth::kRequireAndVerifyClientCert;
  if (verifies && raw.client_ca_file.empty()) {
    return Fail("tls_server_config.client_ca_file: required by client_auth_type {}", Name(*auth));
  }
  if (*auth == ClientAuth::kNoClientCert && !raw.client_ca_file.empty()) {
    return Fail(
        "tls_server_config.client_ca_file: given, but client_auth_type NoClientCert never uses "
        "it");
  }

  if (!raw.min_version.empty()) {
    auto v = ParseVersion("min_version", raw.min_version);
    if (!v) return Fail(v.error());
    tls.min_version = *v;
  }
  if (!raw.max_version.empty()) {
    auto v = ParseVersion("max_version", raw.max_version);
    if (!v) return Fail(v.error());
    if (*v < tls.min_version) {
      return Fail("tls_server_config.max_version: {} is older than min_version {}", Name(*v),
                  Name(tls.min_version));
    }
    tls.max_version = *v;
  }
  return tls;
}

}  // namespace

std::string_view Name(ClientAuth auth) {
  switch (auth) {
    case ClientAuth::kNoClientCert:
      return "NoClientCert";
    case ClientAuth::kRequestClientCert:
      return "RequestClientCert";
    case ClientAuth::kRequireAnyClientCert:
      return "RequireAnyClientCert";
    case ClientAuth::kVerifyClientCertIfGiven:
      return "VerifyClientCertIfGiven";
    case ClientAuth::kRequireAndVerifyClientCert:
      return "RequireAndVerifyClientCert";
  }
  return "";
}

std::string_view Name(TlsVersion version) {
  switch (version) {
    case TlsVersion::kTls12:
      return "TLS12";
    case TlsVersion::kTls13:
      return "TLS13";
  }
  return "";
}

Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view base_dir) {
  RawWebConfig raw;
  if (auto decoded = platform::yaml::Decode(text, raw); !decoded) return Fail(decoded.error());

  WebConfig config;
  auto tls = CheckTls(raw.tls, base_dir);
  if (!tls) return Fail(tls.error());
  config.tls = std::move(*tls);

  for (const auto& [user, hash] : raw.users) {
    if (!IsBcryptHash(hash)) {
      return Fail("basic_auth_users.{}: not a bcrypt hash ($2a$, $2b$ or $2y$, 60 characters)",
                  user);
    }
  }
  config.basic_auth_users = std::move(raw.users);
  return config;
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  const auto context = [&path] { return fmt::format("web config file {}", path); };
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error().Wrap(context()));
  auto config = ParseWebConfig(*text, std::filesystem::path(path).parent_path().string());
  if (!config) return Fail(config.error().Wrap(context()));
  return config;
}

}  // namespace platform::http
