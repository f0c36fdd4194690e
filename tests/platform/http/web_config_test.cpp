/*
 * Checks how the text of a web configuration becomes a WebConfig or a refusal. Two tables drive
 * ParseWebConfig directly: one compares the decoded value, the other looks for a fragment of the
 * error message. The last test goes through LoadWebConfig with a real file and checks what loading
 * adds, which is the path in front of an error and the file's directory as the base for relative
 * names. No server is started, and the certificate files named here are never created, so these
 * tests cover the settings and not the certificates behind them.
 */
#include "platform/http/web_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace {

using platform::http::ClientAuth;
using platform::http::Curve;
using platform::http::LoadWebConfig;
using platform::http::ParseWebConfig;
using platform::http::TlsServerConfig;
using platform::http::TlsVersion;
using platform::http::WebConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A well-formed bcrypt hash: the $2y$ prefix, a two-digit cost and 53 characters of salt and
// digest. The first table also spells it out inside its YAML, so both copies must change together.
// The second table damages it in one place at a time, with the prefix $2x$, the cost 32 or the
// last character missing, and each of these must be refused.
constexpr const char* kHash = "$2y$10$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu";

// Covers what is accepted and also how it is represented. RequireClientCert and
// RequireAnyClientCert, for example, are two spellings that both decode to kRequireAnyClientCert,
// and a cipher suite is stored with its OpenSSL name beside the configured one, as
// ECDHE-RSA-AES128-SHA is for TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA.
TEST(WebConfigTest, GoodFilesDecodeToTheirSettings) {
  struct Case {
    const char* yaml;
    // Fields that a row does not name keep their defaults, so {} stands for a file that sets
    // nothing. Warnings belong to the value as well: the TLS10 row expects its warning here, while
    // min_version still reads kTls10. Decoding reports the old version but does not raise it.
    WebConfig want;
  };
  // Shared by the row that gives just the two files and the row that adds an inline cert beside
  // cert_file. Both must decode to this same value, so the inline text is dropped and not kept
  // next to the path.
  const TlsServerConfig plain_tls{.cert_file = "/c/s.crt", .key_file = "/c/s.key"};
  // File names are joined to the base directory passed to ParseWebConfig below, /etc/web, and are
  // not normalised: s.crt becomes /etc/web/s.crt and ../k/s.key becomes /etc/web/../k/s.key, while
  // the absolute /c/s.crt stays as written. The same goes for client_ca_file. Inline texts such as
  // CERT are kept as they are.
  const Case cases[] = {
      {"", {}},
      {"# nothing but a comment\n", {}},
      {"tls_server_config:\n", {}},
      // Without a certificate, key, authority or client policy the section
      // leaves the server on plain HTTP.
      {"tls_server_config:\n  min_version: TLS13\n  cipher_suites: []\n", {}},
      {"tls_server_config:\n  cert_file: /c/s.crt\n  key_file: /c/s.key\n", {.tls = plain_tls}},
      {"tls_server_config:\n  cert_file: s.crt\n  key_file: ../k/s.key\n",
       {.tls = TlsServerConfig{.cert_file = "/etc/web/s.crt", .key_file = "/etc/web/../k/s.key"}}},
      {"tls_server_config:\n  cert_file: /c/s.crt\n  key_file: /c/s.key\n"
       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
       "  min_version: TLS13\n  max_version: TLS13\n",
       {.tls = TlsServerConfig{.cert_file = "/c/s.crt",
                               .key_file = "/c/s.key",
                               .client_auth = ClientAuth::kRequireAndVerifyClientCert,
                               .client_ca_file = "/etc/web/ca.crt",
                               .min_version = TlsVersion::kTls13,
                               .max_version = TlsVersion::kTls13}}},
      {"tls_server_config:\n  cert: CERT\n  key: KEY\n  client_auth_type: RequireClientCert\n"
       "  client_ca: CA\n  client_allowed_sans: [a.example, 10.0.0.1]\n"
       "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, TLS_AES_128_GCM_SHA256]\n"
       "  prefer_server_cipher_suites: false\n  curve_preferences: [CurveP384, X25519]\n",
       {.tls = TlsServerConfig{.cert = "CERT",
                               .key = "KEY",
                               .client_auth = ClientAuth::kRequireAnyClientCert,
                               .client_ca = "CA",
                               .client_allowed_sans = {"a.example", "10.0.0.1"},
                               .cipher_suites = {{"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
                                                  "ECDHE-RSA-AES128-SHA"},
                                                 {"TLS_AES_128_GCM_SHA256", ""}},
                               .prefer_server_cipher_suites = false,
                               .curve_preferences = {Curve::kP384, Curve::kX25519}}}},
      // A file wins over inline text beside it.
      {"tls_server_config:\n  cert_file: /c/s.crt\n  cert: CERT\n  key_file: /c/s.key\n",
       {.tls = plain_tls}},
      {"http_server_config:\n  http2: false\n  headers:\n    X-Frame-Options: deny\n"
       "    Content-Security-Policy: default-src 'self'\n    X-XSS-Protection: ''\n",
       {.http = {.http2 = false,
                 .headers = {{"X-Frame-Options", "deny"},
                             {"Content-Security-Policy", "default-src 'self'"},
                             {"X-XSS-Protection", ""}}}}},
      {"rate_limit:\n  interval: 100ms\n  burst: 3\n",
       {.rate_limit = {.interval = std::chrono::milliseconds(100), .burst = 3}}},
      {"tls_server_config:\n  cert_file: /c/s.crt\n  key_file: /c/s.key\n"
       "  client_auth_type: RequireAnyClientCert\n  max_version: TLS12\n",
       {.tls = TlsServerConfig{.cert_file = "/c/s.crt",
                               .key_file = "/c/s.key",
                               .client_auth = ClientAuth::kRequireAnyClientCert,
                               .max_version = TlsVersion::kTls12}}},
      // Older versions are taken and served as TLS 1.2, with a warning.
      {"tls_server_config:\n  cert_file: /c/s.crt\n  key_file: /c/s.key\n"
       "  min_version: TLS10\n",
       {.tls =
            TlsServerConfig{
                .cert_file = "/c/s.crt", .key_file = "/c/s.key", .min_version = TlsVersion::kTls10},
        .warnings = {"tls_server_config.min_version: TLS10 is older than TLS12, the oldest "
                     "version this server speaks; TLS12 is the minimum"}}},
      // Without an authority, client certificates are verified against the
      // system's.
      {"tls_server_config:\n  cert_file: /c/s.crt\n  key_file: /c/s.key\n"
       "  client_auth_type: VerifyClientCertIfGiven\n",
       {.tls = TlsServerConfig{.cert_file = "/c/s.crt",
                               .key_file = "/c/s.key",
                               .client_auth = ClientAuth::kVerifyClientCertIfGiven}}},
      {"basic_auth_users:\n  prometheus: "
       "$2y$10$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu\n"
       "  \"ops team\": '$2b$04$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu'\n",
       {.basic_auth_users = {{"prometheus", kHash},
                             {"ops team",
                              "$2b$04$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu"}}}},
  };
  for (const Case& c : cases) {
    // The rows have no names, so a failure is traced to its row by the YAML printed with it.
    SCOPED_TRACE(c.yaml);
    auto got = ParseWebConfig(c.yaml, "/etc/web");
    // A refusal ends the whole test here, since *got may not be read without a value; later rows
    // are then not run. A mere mismatch below lets the loop go on.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Every refusal names the key at fault, so that the operator knows what to fix.
TEST(WebConfigTest, BadFilesAreRefusedNamingTheKey) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Names must match exactly, case included: tls13, x-frame-options and P-256 are refused although
  // TLS13, X-Frame-Options and CurveP256 are known. Settings are also checked against each other.
  // TLS10 may be a minimum, with a warning, but TLS11 as a maximum would leave no version to
  // speak. client_auth_type alone already asks for TLS and so demands a certificate, whereas
  // min_version alone leaves the server on plain HTTP. Rows about another TLS key give cert_file
  // and key_file too, so that a missing pair is not the fault reported.
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  clent_auth_type: NoClientCert\n",
       "yaml: line 4: unknown key \"tls_server_config.clent_auth_type\""},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [TLS_FOO]\n",
       "tls_server_config.cipher_suites: unknown cipher \"TLS_FOO\""},
      // Go refuses these by name as weak; so does this server.
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n"
       "  cipher_suites: [TLS_RSA_WITH_3DES_EDE_CBC_SHA]\n",
       "tls_server_config.cipher_suites: unknown cipher \"TLS_RSA_WITH_3DES_EDE_CBC_SHA\""},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  curve_preferences: [P-256]\n",
       "tls_server_config.curve_preferences: unknown curve \"P-256\" (CurveP256, CurveP384, "
       "CurveP521 or X25519)"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: TLS_FOO\n",
       "cannot decode \"TLS_FOO\" into tls_server_config.cipher_suites (a sequence of text)"},
      {"basic_auth_user:\n  a: b\n", "yaml: line 1: unknown key \"basic_auth_user\""},
      {"http_server_config:\n  http3: false\n", "unknown key \"http_server_config.http3\""},
      {"http_server_config:\n  headers:\n    Server: tablerow\n",
       "http_server_config.headers: header \"Server\" can not be configured"},
      {"http_server_config:\n  headers:\n    x-frame-options: deny\n",
       "http_server_config.headers: header \"x-frame-options\" can not be configured"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "http_server_config.headers.X-Frame-Options: invalid value \"allow\" (deny or sameorigin)"},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "http_server_config.headers.X-Content-Type-Options: invalid value \"sniff\" (nosniff)"},
      {"rate_limit:\n  interval: -1s\n", "rate_limit.interval: negative (-1s)"},
      {"rate_limit:\n  burst: -1\n", "rate_limit.burst: negative (-1)"},
      {"rate_limit:\n  rate: 1\n", "unknown key \"rate_limit.rate\""},
      {"tls_server_config:\n  key_file: b\n", "tls_server_config.cert_file: required (or cert)"},
      {"tls_server_config:\n  cert_file: a\n", "tls_server_config.key_file: required (or key)"},
      {"tls_server_config:\n  client_auth_type: RequestClientCert\n",
       "tls_server_config.cert_file: required (or cert)"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: AnyCert\n",
       "tls_server_config.client_auth_type: unknown value \"AnyCert\""},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca_file: ca.crt\n",
       "tls_server_config.client_ca_file: given, but client_auth_type NoClientCert never uses it"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca: CA\n",
       "tls_server_config.client_ca_file: given, but client_auth_type NoClientCert never uses it"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: "
       "VerifyClientCertIfGiven\n  client_allowed_sans: [x]\n",
       "tls_server_config.client_allowed_sans: requires client_auth_type RequireAnyClientCert or "
       "RequireAndVerifyClientCert, not VerifyClientCertIfGiven"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS14\n",
       "tls_server_config.min_version: unknown version \"TLS14\" (TLS10, TLS11, TLS12 or TLS13)"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  max_version: tls13\n",
       "tls_server_config.max_version: unknown version \"tls13\""},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  max_version: TLS11\n",
       "tls_server_config.max_version: TLS11 is older than TLS12, the oldest version this server "
       "speaks"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n"
       "  max_version: TLS12\n",
       "tls_server_config.max_version: TLS12 is older than min_version TLS13"},
      {"basic_auth_users:\n  alice: secret\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice:\n", "basic_auth_users.alice: not a bcrypt hash"},
      // Other crypt schemes and damaged bcrypt hashes.
      {"basic_auth_users:\n  alice: $6$salt$abc\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  bob: $2x$10$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu\n",
       "basic_auth_users.bob: not a bcrypt hash"},
      {"basic_auth_users:\n  bob: $2y$10$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRd\n",
       "basic_auth_users.bob: not a bcrypt hash"},
      {"basic_auth_users:\n  bob: $2y$32$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu\n",
       "basic_auth_users.bob: not a bcrypt hash"},
      {"basic_auth_users: [alice]\n", "cannot decode a sequence into basic_auth_users"},
      {"tls_server_config: [a]\n", "cannot decode a sequence into tls_server_config"},
      {"tls_server_config:\n  cert_file: [a]\n",
       "cannot decode a sequence into "
       "tls_server_config.cert_file"},
      {"tls_server_config: {cert_file: a\n", "yaml: line 2: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // No base directory is passed, because no row gets as far as a usable path.
    auto got = ParseWebConfig(c.yaml);
    // error() may be read only when there is no value, so a row accepted by mistake has to stop
    // the test here.
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

// Takes one path through three states in order: absent, present but invalid, and valid. Each step
// relies on the one before it having left the file in that state.
TEST(WebConfigTest, LoadNamesTheFileAndResolvesAgainstItsDirectory) {
  const support::TempDir scratch;
  const std::filesystem::path& dir = scratch.path();
  const std::string path = (dir / "web.yml").string();

  auto missing = LoadWebConfig(path);
  ASSERT_FALSE(missing.has_value());
  // The path is expected twice: first as the prefix that names the configuration file, then inside
  // the error from opening it. The whole message is compared, so a change to either part shows up
  // here.
  EXPECT_EQ(missing.error().message(),
            "web config file " + path + ": open " + path + ": No such file or directory");

  // The stream is a temporary that closes at the end of the statement, so LoadWebConfig sees the
  // full text.
  std::ofstream(path) << "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n"
                         "  min_version: TLS9\n";
  auto bad = LoadWebConfig(path);
  ASSERT_FALSE(bad.has_value());
  // The prefix fixes the order, with the file first and then the key at fault. The table above
  // checks the wording that follows for an unknown version, using TLS14.
  EXPECT_THAT(bad.error().message(),
              StartsWith("web config file " + path + ": tls_server_config.min_version: "));

  // Opening the stream truncates the file, so nothing of the invalid version remains.
  std::ofstream(path) << "tls_server_config:\n  cert_file: s.crt\n  key_file: /k/s.key\n";
  auto good = LoadWebConfig(path);
  ASSERT_TRUE(good.has_value()) << good.error().message();
  // The base is the directory that holds web.yml, not the working directory of the process. tls
  // has a value here because the section names a certificate and a key.
  EXPECT_EQ(good->tls->cert_file, (dir / "s.crt").string());
  // An absolute name is left alone, even when the certificate beside it is relative.
  EXPECT_EQ(good->tls->key_file, "/k/s.key");
}

}  // namespace
