/*
 * Turns the YAML text of a web configuration into a checked WebConfig, or into the first error
 * met. The text is decoded into a raw struct, mostly plain strings, and its sections are then
 * checked in a fixed order: TLS, headers, rate limit, users. Names of versions, client policies
 * and curves are matched against the same Name functions that the error messages print from;
 * suites and headers are matched against tables. Certificate and key files are not opened here,
 * only their paths are resolved. An old min_version adds a warning to the result instead of
 * failing.
 */
#include "platform/http/web_config.h"

#include <algorithm>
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
  // Kept as text so that an empty string can stand for a key that was not given; CheckTls relies
  // on this to apply defaults and to decide whether TLS is wanted at all.
  std::string cert_file, key_file, cert, key, client_auth_type, client_ca_file, client_ca,
      min_version, max_version;
  std::vector<std::string> client_allowed_sans, cipher_suites, curve_preferences;
  bool prefer_server_cipher_suites = true;
};
// The http and rate_limit sections use their final types, since their values need checks but no
// conversion.
struct RawWebConfig {
  RawTls tls;
  HttpServerConfig http;
  std::map<std::string, std::string> users;
  RateLimitConfig rate_limit;
};

// Ties each key of the file to a field of `c`. A new key needs both a field in the raw struct and
// an entry here. Strict is set on each of the four schemas, nested ones included, so that a
// misspelt key is refused inside a section as well as at the top.
platform::yaml::Schema YamlSchema(RawWebConfig& c) {
  platform::yaml::Schema tls;
  tls.Field("cert_file", c.tls.cert_file)
      .Field("key_file", c.tls.key_file)
      .Field("cert", c.tls.cert)
      .Field("key", c.tls.key)
      .Field("client_auth_type", c.tls.client_auth_type)
      .Field("client_ca_file", c.tls.client_ca_file)
      .Field("client_ca", c.tls.client_ca)
      .Field("client_allowed_sans", c.tls.client_allowed_sans)
      .Field("min_version", c.tls.min_version)
      .Field("max_version", c.tls.max_version)
      .Field("cipher_suites", c.tls.cipher_suites)
      .Field("prefer_server_cipher_suites", c.tls.prefer_server_cipher_suites)
      .Field("curve_preferences", c.tls.curve_preferences)
      .Strict();
  platform::yaml::Schema http;
  http.Field("http2", c.http.http2).Field("headers", c.http.headers).Strict();
  platform::yaml::Schema rate_limit;
  rate_limit.Field("interval", c.rate_limit.interval).Field("burst", c.rate_limit.burst).Strict();
  platform::yaml::Schema schema;
  // The section schemas are moved from here, so their fields must all be added before this point.
  schema.Field("tls_server_config", std::move(tls))
      .Field("http_server_config", std::move(http))
      .Field("basic_auth_users", c.users)
      .Field("rate_limit", std::move(rate_limit))
      .Strict();
  return schema;
}

// A missing client_auth_type arrives as empty text and means NoClientCert. Other text must match
// exactly, upper and lower case included.
Result<ClientAuth> ParseClientAuth(std::string_view text) {
  if (text.empty()) return ClientAuth::kNoClientCert;
  // The name Go's library once used; files written for it still say so.
  if (text == "RequireClientCert") return ClientAuth::kRequireAnyClientCert;
  // Comparing through Name keeps the accepted and the printed spelling the same. A new ClientAuth
  // value must be added to this list too, or its name is refused as unknown.
  for (ClientAuth a : {ClientAuth::kNoClientCert, ClientAuth::kRequestClientCert,
                       ClientAuth::kRequireAnyClientCert, ClientAuth::kVerifyClientCertIfGiven,
                       ClientAuth::kRequireAndVerifyClientCert}) {
    if (Name(a) == text) return a;
  }
  return Fail(
      "tls_server_config.client_auth_type: unknown value {} (NoClientCert, RequestClientCert, "
      "RequireAnyClientCert, RequireClientCert, VerifyClientCertIfGiven or "
      "RequireAndVerifyClientCert)",
      Quote(text));
}

// `key` serves only the error message. Callers skip empty text, which would match no version and
// fail. Old versions parse successfully here; CheckTls decides what they mean for the minimum and
// the maximum.
Result<TlsVersion> ParseVersion(std::string_view key, std::string_view text) {
  for (TlsVersion v :
       {TlsVersion::kTls10, TlsVersion::kTls11, TlsVersion::kTls12, TlsVersion::kTls13}) {
    if (Name(v) == text) return v;
  }
  return Fail("tls_server_config.{}: unknown version {} (TLS10, TLS11, TLS12 or TLS13)", key,
              Quote(text));
}

// The suites the other exporters accept by name (Go's list of suites without
// known weaknesses), with the library's names for the TLS 1.2 ones.
constexpr std::pair<std::string_view, std::string_view> kCipherSuites[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
};

// Keeps the order of the file, which is the order of preference, and keeps repeated names. One
// unknown name fails the whole list. For example, TLS_RSA_WITH_AES_128_CBC_SHA becomes a suite
// with that name and the library's name AES128-SHA.
Result<std::vector<CipherSuite>> ParseCipherSuites(const std::vector<std::string>& names) {
  std::vector<CipherSuite> suites;
  for (const std::string& name : names) {
    const auto* it = std::find_if(std::begin(kCipherSuites), std::end(kCipherSuites),
                                  [&](const auto& entry) { return entry.first == name; });
    if (it == std::end(kCipherSuites)) {
      return Fail("tls_server_config.cipher_suites: unknown cipher {}", Quote(name));
    }
    suites.push_back({name, std::string(it->second)});
  }
  return suites;
}

// Accepts the spelling of Name, such as CurveP256, not the P-256 that GroupName returns. The order
// of the file is kept, and an empty list stays empty, which leaves the default groups in force.
Result<std::vector<Curve>> ParseCurves(const std::vector<std::string>& names) {
  std::vector<Curve> curves;
  for (const std::string& name : names) {
    std::optional<Curve> found;
    for (Curve c : {Curve::kX25519, Curve::kP256, Curve::kP384, Curve::kP521}) {
      if (Name(c) == name) found = c;
    }
    if (!found) {
      return Fail(
          "tls_server_config.curve_preferences: unknown curve {} (CurveP256, CurveP384, "
          "CurveP521 or X25519)",
          Quote(name));
    }
    curves.push_back(*found);
  }
  return curves;
}

// bcrypt's alphabet has '.' and '/' beside letters and digits; the '+' and '=' of ordinary base-64
// are not part of it.
bool IsBase64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", then 22
// characters of salt and 31 of hash in bcrypt's base-64 alphabet.
bool IsBcryptHash(std::string_view h) {
  // The length is tested first, so the fixed indexes below are in range. 60 is 7 characters of
  // prefix, 22 of salt and 31 of hash.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  // In "$2y$10$" the digits at 4 and 5 give 1 * 10 + 0 = 10, which passes; "03" and "32" fall
  // outside the range.
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  // The 53 characters after the prefix, salt and hash together.
  for (char c : h.substr(7)) {
    if (!IsBase64Char(c)) return false;
  }
  return true;
}

// An empty name must stay empty: joined to a directory it would become a non-empty path, and
// CheckTls would take it for a given file and drop the inline text. With base directory
// "/etc/exporter", "server.crt" becomes "/etc/exporter/server.crt", while "/srv/server.crt" is
// unchanged.
std::string Resolve(const std::string& file, std::string_view base_dir) {
  if (file.empty() || base_dir.empty() || file.front() == '/') return file;
  return (std::filesystem::path(base_dir) / file).string();
}

// The section serves TLS once it names a certificate, a key, an authority or
// a client policy; the other keys alone leave the server on plain HTTP.
bool EnablesTls(const RawTls& raw) {
  // client_auth_type counts by being present, whatever its value: NoClientCert written alone
  // enables TLS, and CheckTls then demands a certificate.
  return !raw.cert_file.empty() || !raw.cert.empty() || !raw.key_file.empty() || !raw.key.empty() ||
         !raw.client_ca_file.empty() || !raw.client_ca.empty() || !raw.client_auth_type.empty();
}

// Has three outcomes: an error, an empty optional for plain HTTP, or a complete TLS configuration.
// Notes for the operator are appended to `warnings`.
Result<std::optional<TlsServerConfig>> CheckTls(const RawTls& raw, std::string_view base_dir,
                                                std::vector<std::string>& warnings) {
  if (!EnablesTls(raw)) return std::nullopt;
  if (raw.cert_file.empty() && raw.cert.empty()) {
    return Fail("tls_server_config.cert_file: required (or cert)");
  }
  if (raw.key_file.empty() && raw.key.empty()) {
    return Fail("tls_server_config.key_file: required (or key)");
  }
  TlsServerConfig tls;
  tls.cert_file = Resolve(raw.cert_file, base_dir);
  tls.key_file = Resolve(raw.key_file, base_dir);
  tls.client_ca_file = Resolve(raw.client_ca_file, base_dir);
  // Inline text is copied only when no file is named, so the result holds a single source for each
  // item and its readers need not choose.
  if (tls.cert_file.empty()) tls.cert = raw.cert;
  if (tls.key_file.empty()) tls.key = raw.key;
  if (tls.client_ca_file.empty()) tls.client_ca = raw.client_ca;

  auto auth = ParseClientAuth(raw.client_auth_type);
  if (!auth) return Fail(auth.error());
  tls.client_auth = *auth;
  // An absent client_auth_type has already become NoClientCert, so an authority given without any
  // policy fails here too.
  const bool has_ca = !raw.client_ca_file.empty() || !raw.client_ca.empty();
  if (*auth == ClientAuth::kNoClientCert && has_ca) {
    return Fail(
        "tls_server_config.client_ca_file: given, but client_auth_type NoClientCert never uses "
        "it");
  }
  // Only these two modes guarantee that a client certificate exists. In the others a client may
  // send none, leaving no names to compare with the list.
  if (!raw.client_allowed_sans.empty() && *auth != ClientAuth::kRequireAnyClientCert &&
      *auth != ClientAuth::kRequireAndVerifyClientCert) {
    return Fail(
        "tls_server_config.client_allowed_sans: requires client_auth_type RequireAnyClientCert "
        "or RequireAndVerifyClientCert, not {}",
        Name(*auth));
  }
  tls.client_allowed_sans = raw.client_allowed_sans;

  // The value is stored as written, so tls.min_version may hold kTls10; the floor of TLS 1.2 is
  // applied when the context is built.
  if (!raw.min_version.empty()) {
    auto v = ParseVersion("min_version", raw.min_version);
    if (!v) return Fail(v.error());
    tls.min_version = *v;
    // The comparisons of versions depend on TlsVersion listing its values from oldest to newest.
    if (*v < TlsVersion::kTls12) {
      warnings.push_back(fmt::format(
          "tls_server_config.min_version: {} is older than TLS12, the oldest version this "
          "server speaks; TLS12 is the minimum",
          Name(*v)));
    }
  }
  if (!raw.max_version.empty()) {
    auto v = ParseVersion("max_version", raw.max_version);
    if (!v) return Fail(v.error());
    // An old minimum still leaves versions to speak, but an old maximum leaves none, hence an
    // error here and only a warning above.
    if (*v < TlsVersion::kTls12) {
      return Fail(
          "tls_server_config.max_version: {} is older than TLS12, the oldest version this "
          "server speaks",
          Name(*v));
    }
    tls.max_version = *v;
  }
  // Compared after both values are settled, defaults included. A maximum of TLS12 alone passes, as
  // the default minimum equals it; a minimum of TLS13 with a maximum of TLS12 fails.
  if (tls.max_version < tls.min_version) {
    return Fail("tls_server_config.max_version: {} is older than min_version {}",
                Name(tls.max_version), Name(tls.min_version));
  }

  auto suites = ParseCipherSuites(raw.cipher_suites);
  if (!suites) return Fail(suites.error());
  tls.cipher_suites = std::move(*suites);
  tls.prefer_server_cipher_suites = raw.prefer_server_cipher_suites;
  auto curves = ParseCurves(raw.curve_preferences);
  if (!curves) return Fail(curves.error());
  tls.curve_preferences = std::move(*curves);
  return tls;
}

// The headers the format lets a file add, with the values it allows (none
// listed: any value).
constexpr std::pair<std::string_view, std::array<std::string_view, 2>> kAllowedHeaders[] = {
    {"Content-Security-Policy", {}},
    {"Strict-Transport-Security", {}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-XSS-Protection", {}},
};

// Names must be spelt exactly as in the table, so "x-frame-options" is refused although HTTP
// itself ignores case. With several bad headers, the error names the first in the map's sorted
// order, not the file's.
Result<void> CheckHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    const auto* it = std::find_if(std::begin(kAllowedHeaders), std::end(kAllowedHeaders),
                                  [&](const auto& entry) { return entry.first == name; });
    if (it == std::end(kAllowedHeaders)) {
      return Fail(
          "http_server_config.headers: header {} can not be configured (Content-Security-Policy, "
          "Strict-Transport-Security, X-Content-Type-Options, X-Frame-Options or "
          "X-XSS-Protection)",
          Quote(name));
    }
    const auto& allowed = it->second;
    // Unfilled slots of the array are empty views, so an empty first slot marks a header without a
    // list of values. A list must therefore start in the first slot.
    if (allowed[0].empty()) continue;
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
      return Fail("http_server_config.headers.{}: invalid value {} ({})", name, Quote(value),
                  allowed[1].empty() ? std::string(allowed[0])
                                     : fmt::format("{} or {}", allowed[0], allowed[1]));
    }
  }
  return {};
}

}  // namespace

// These strings are part of the file format: ParseClientAuth compares against them, so changing
// one changes which files are accepted.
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
  // Reached only by a value outside the enumeration.
  return "";
}

std::string_view Name(TlsVersion version) {
  switch (version) {
    case TlsVersion::kTls10:
      return "TLS10";
    case TlsVersion::kTls11:
      return "TLS11";
    case TlsVersion::kTls12:
      return "TLS12";
    case TlsVersion::kTls13:
      return "TLS13";
  }
  return "";
}

std::string_view Name(Curve curve) {
  switch (curve) {
    case Curve::kX25519:
      return "X25519";
    case Curve::kP256:
      return "CurveP256";
    case Curve::kP384:
      return "CurveP384";
    case Curve::kP521:
      return "CurveP521";
  }
  return "";
}

// Differs from Name for the NIST curves: kP256 is "CurveP256" in the file and "P-256" for the
// library, while X25519 is the same in both.
std::string_view GroupName(Curve curve) {
  switch (curve) {
    case Curve::kX25519:
      return "X25519";
    case Curve::kP256:
      return "P-256";
    case Curve::kP384:
      return "P-384";
    case Curve::kP521:
      return "P-521";
  }
  return "";
}

Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view base_dir) {
  RawWebConfig raw;
  if (auto decoded = platform::yaml::Decode(text, raw); !decoded) return Fail(decoded.error());

  WebConfig config;
  auto tls = CheckTls(raw.tls, base_dir, config.warnings);
  if (!tls) return Fail(tls.error());
  // The outer Result has been tested; the value moved here is itself optional, and an empty one
  // means plain HTTP.
  config.tls = std::move(*tls);

  // Checked before the move below, which leaves raw.http without its contents.
  if (auto r = CheckHeaders(raw.http.headers); !r) return Fail(r.error());
  config.http = std::move(raw.http);

  // Zero is valid and switches the limit off. RateLimitConfig::enabled would treat a negative
  // interval as off too, so without this error a mistyped sign would silently remove the limit.
  if (raw.rate_limit.interval.count() < 0) {
    return Fail("rate_limit.interval: negative ({})", FormatDuration(raw.rate_limit.interval));
  }
  if (raw.rate_limit.burst < 0)
    return Fail("rate_limit.burst: negative ({})", raw.rate_limit.burst);
  config.rate_limit = raw.rate_limit;

  // The message names the user but not the value, so a password written in place of its hash is
  // not repeated in the error.
  for (const auto& [user, hash] : raw.users) {
    if (!IsBcryptHash(hash)) {
      return Fail("basic_auth_users.{}: not a bcrypt hash ($2a$, $2b$ or $2y$, 60 characters)",
                  user);
    }
  }
  config.basic_auth_users = std::move(raw.users);
  return config;
}

// Relative names in the file follow the file's own directory: for "/etc/exporter/web.yml" the base
// is "/etc/exporter". A bare "web.yml" has an empty parent, so its names stay relative to the
// working directory.
Result<WebConfig> LoadWebConfig(const std::string& path) {
  // A lambda, so the prefix is formatted only when an error needs it; reading and parsing errors
  // share it.
  const auto context = [&path] { return fmt::format("web config file {}", path); };
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error().Wrap(context()));
  auto config = ParseWebConfig(*text, std::filesystem::path(path).parent_path().string());
  if (!config) return Fail(config.error().Wrap(context()));
  return config;
}

}  // namespace platform::http
