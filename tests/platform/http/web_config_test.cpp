/*
 * Checks how the YAML of a web config file becomes a WebConfig and what the errors say when it is
 * refused. Two tests run tables of YAML text through ParseWebConfig: good texts are compared with
 * the complete expected struct, bad ones with a part of the message. The third goes through
 * LoadWebConfig, which reads the text from a file, puts the file's name in front of errors and
 * resolves relative paths against the file's directory. Certificate paths are compared as text
 * here, so the files they name need not exist.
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
using platform::http::LoadWebConfig;
using platform::http::ParseWebConfig;
using platform::http::TlsServerConfig;
using platform::http::TlsVersion;
using platform::http::WebConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The value the first basic auth user must decode to, character for character. A complete bcrypt
// hash has 60 characters: 7 for scheme and cost, 22 of salt and 31 of checksum.
constexpr const char* kHash = "$2y$10$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu";

TEST(WebConfigTest, GoodFilesDecodeToTheirSettings) {
  struct Case {
    const char* yaml;
    // Compared as a whole, so settings a case does not mention must come out at their defaults.
    WebConfig want;
  };
  const TlsServerConfig plain_tls{.cert_file = "/c/s.crt", .key_file = "/c/s.key"};
  // A text with nothing but a comment, or a section key without a value, gives a config without
  // TLS and is no error. Relative paths are joined to the directory given to ParseWebConfig but
  // not normalised: "../k/s.key" becomes "/etc/web/../k/s.key", while "/c/s.crt" stays as it is.
  // The last case has a quoted and an unquoted user name and hash, and accepts the $2y$ and the
  // $2b$ prefix.
  const Case cases[] = {
      {"", {}},
      {"# nothing but a comment\n", {}},
      {"tls_server_config:\n", {}},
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
      {"tls_server_config:\n  cert_file: /c/s.crt\n  key_file: /c/s.key\n"
       "  client_auth_type: RequireAnyClientCert\n  max_version: TLS12\n",
       {.tls = TlsServerConfig{.cert_file = "/c/s.crt",
                               .key_file = "/c/s.key",
                               .client_auth = ClientAuth::kRequireAnyClientCert,
                               .max_version = TlsVersion::kTls12}}},
      {"basic_auth_users:\n  prometheus: "
       "$2y$10$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu\n"
       "  \"ops team\": '$2b$04$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu'\n",
       {.basic_auth_users = {{"prometheus", kHash},
                             {"ops team",
                              "$2b$04$kKMLgHLQVqShvuHJ8Hlwt.p0pN4uHw1WvAuzr9UD.2KNNoVqTQRdu"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The second argument is the directory that relative paths such as "s.crt" are resolved
    // against.
    auto got = ParseWebConfig(c.yaml, "/etc/web");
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
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  clent_auth_type: NoClientCert\n",
       "yaml: line 4: unknown key \"tls_server_config.clent_auth_type\""},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [x]\n",
       "unknown key \"tls_server_config.cipher_suites\""},
      {"basic_auth_user:\n  a: b\n", "yaml: line 1: unknown key \"basic_auth_user\""},
      {"http_server_config:\n  http2: false\n", "unknown key \"http_server_config\""},
      {"tls_server_config:\n  key_file: b\n", "tls_server_config.cert_file: required"},
      {"tls_server_config:\n  cert_file: a\n", "tls_server_config.key_file: required"},
      {"tls_server_config:\n  min_version: TLS13\n", "tls_server_config.cert_file: required"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireClientCert\n",
       "tls_server_config.client_auth_type: unknown value \"RequireClientCert\""},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n"
       "  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_ca_file: required by client_auth_type "
       "RequireAndVerifyClientCert"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n"
       "  client_auth_type: VerifyClientCertIfGiven\n",
       "tls_server_config.client_ca_file: required by client_auth_type VerifyClientCertIfGiven"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca_file: ca.crt\n",
       "tls_server_config.client_ca_file: given, but client_auth_type NoClientCert never uses it"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS11\n",
       "tls_server_config.min_version: unknown version \"TLS11\" (TLS12 or TLS13)"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  max_version: tls13\n",
       "tls_server_config.max_version: unknown version \"tls13\""},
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
    // No directory is passed, as each case must fail whatever its paths resolve to.
    auto got = ParseWebConfig(c.yaml);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

TEST(WebConfigTest, LoadNamesTheFileAndResolvesAgainstItsDirectory) {
  const support::TempDir scratch;
  // A reference into scratch, which therefore has to stay alive until the end of the test.
  const std::filesystem::path& dir = scratch.path();
  const std::string path = (dir / "web.yml").string();

  auto missing = LoadWebConfig(path);
  ASSERT_FALSE(missing.has_value());
  // The path appears twice: once in the prefix that names the config file, and once in the text of
  // the failed open.
  EXPECT_EQ(missing.error().message(),
            "web config file " + path + ": open " + path + ": No such file or directory");

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // LoadWebConfig reads it.
  std::ofstream(path) << "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n"
                         "  min_version: TLS10\n";
  auto bad = LoadWebConfig(path);
  ASSERT_FALSE(bad.has_value());
  // Errors found while parsing get the same file prefix as a failed open, followed by the key at
  // fault.
  EXPECT_THAT(bad.error().message(),
              StartsWith("web config file " + path + ": tls_server_config.min_version: "));

  // Opening for output truncates the file, so nothing of the refused text above remains.
  std::ofstream(path) << "tls_server_config:\n  cert_file: s.crt\n  key_file: /k/s.key\n";
  auto good = LoadWebConfig(path);
  ASSERT_TRUE(good.has_value()) << good.error().message();
  // The relative certificate path now lies beside web.yml, while the absolute key path is
  // unchanged.
  EXPECT_EQ(good->tls->cert_file, (dir / "s.crt").string());
  EXPECT_EQ(good->tls->key_file, "/k/s.key");
}

}  // namespace
