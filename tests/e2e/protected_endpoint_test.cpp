// The endpoint protected by a web configuration file, over the real binary:
// certificates made here with openssl, curl as the client.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/service_harness.h"
#include "platform/http/test_pki.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Starts the real exporter with a web configuration file and checks, through curl, how it treats
// TLS versions, client certificates, passwords and replaced certificate files. The fixture puts
// keys, certificates and one password hash into a temporary directory. Each test writes its YAML
// there through Start, waits until the service answers, then sends requests with Https or plain
// Curl. What a request cannot show, such as the reason for a refused handshake, is read from the
// service's log and standard output.
void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A certificate authority with a server certificate and a client one, and a
// second authority whose client certificate the server must not take.
class ProtectedEndpointTest : public ::testing::Test {
 protected:
  // Runs anew for each test, as gtest builds a fixture per test, so no test sees files another has
  // replaced. Both authorities write into the same directory, and the names passed to Issue become
  // the file names the tests use, such as client.crt and client.key.
  ProtectedEndpointTest() {
    http_test::TestPki pki(dir_.path());
    pki.Issue("server", "server one");
    pki.Issue("server2", "server two");
    pki.Issue("client", "client");
    http_test::TestPki other(dir_.path(), "other");
    other.Issue("stranger", "stranger");
    hash_ = BcryptHash("secret");
  }

  fs::path Path(const std::string& name) const { return dir_.path() / name; }

  // The exporter with `web_config` as its web configuration file.
  std::unique_ptr<Service> Start(const std::string& name, const std::string& web_config,
                                 std::vector<std::string> more_args = {}) const {
    // The file has to be on disk before the process starts. It lies beside the certificates, which
    // the tests name in it without a directory.
    Write(Path(name + ".yml"), web_config);
    // The name keeps the files of two services in one test apart, as with auth.yml and mtls.yml
    // below.
    std::vector<std::string> args{"--web.config.file", Path(name + ".yml").string()};
    args.insert(args.end(), more_args.begin(), more_args.end());
    return std::make_unique<Service>(ServiceOptions().Args(args));
  }

  // curl over HTTPS, trusting the test authority.
  CurlResult Https(int port, const std::string& target, std::vector<std::string> args = {}) const {
    // The caller's arguments end up between the authority and the URL, so a URL among them is
    // fetched before the target. Without an option to skip verification, curl also rejects a
    // server certificate that ca.crt did not sign.
    args.insert(args.begin(), {"--cacert", Path("ca.crt").string()});
    args.push_back(fmt::format("https://127.0.0.1:{}{}", port, target));
    return Curl(args);
  }

  // TLS and basic auth, with a rate limit of one token for the whole test.
  std::unique_ptr<Service> StartWithPassword() const {
    return Start("auth",
                 fmt::format("tls_server_config:\n"
                             "  cert_file: server.crt\n"
                             "  key_file: server.key\n"
                             "basic_auth_users:\n"
                             "  prometheus: {}\n",
                             hash_),
                 {"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "1h"});
  }

  // TLS 1.3 only, with client certificates of the test authority required.
  std::unique_ptr<Service> StartWithClientCertificates() const {
    return Start("mtls",
                 "tls_server_config:\n"
                 "  cert_file: server.crt\n"
                 "  key_file: server.key\n"
                 "  client_auth_type: RequireAndVerifyClientCert\n"
                 "  client_ca_file: ca.crt\n"
                 "  min_version: TLS13\n");
  }

  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> args;
    int curl_exit;  // 0: a reply came
    int status;
    std::string body;  // the start of the body
  };

  // Each case in turn against `service`, as curl over HTTPS sees it.
  void ExpectReplies(const Service& service, const std::vector<Case>& cases) const {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const CurlResult r = Https(service.port(), c.target, c.args);
      EXPECT_EQ(r.exit_code, c.curl_exit) << r.raw_stderr;
      EXPECT_EQ(r.reply.status, c.status);
      EXPECT_THAT(r.reply.body, StartsWith(c.body));
      if (c.status == 401) {
        EXPECT_EQ(r.reply.Header("www-authenticate"), "Basic");
        EXPECT_EQ(r.reply.Header("content-type"), "text/plain; charset=utf-8");
      }
    }
  }

  // SIGTERM: the orderly stop, with no error logged on the way.
  static void ExpectOrderlyStop(Service& service) {
    const ExitStatus status = service.Stop();
    EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);
    const std::string log = service.LogFile();
    EXPECT_EQ(FindInOrder(log, {"Stopping Server", "Server gracefully stopped",
                                "Exit exporter server completed"}),
              "")
        << log;
    EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));
    EXPECT_THAT(service.process().Stdout(), EndsWith("Shutting down server..."));
  }

  const std::vector<std::string> user_ = {"-u", "prometheus:secret"};

  // Services are locals of the test body, so they are destroyed before this directory is.
  TempDir dir_;
  std::string hash_;
};

// Every route answers behind the password, the rate limit counts only
// requests that got through, and every refusal is a 401 that asks for Basic.
TEST_F(ProtectedEndpointTest, BasicAuthOverTlsLetsOnlyTheRightPasswordThrough) {
  ASSERT_THAT(hash_, StartsWith("$2y$10$"));
  auto auth = StartWithPassword();
  // A plain-HTTP request to the TLS port is answered, which shows it is up.
  ASSERT_TRUE(auth->WaitReady(15s, 400)) << auth->process().Stderr();
  EXPECT_THAT(
      auth->process().Stdout(),
      StartsWith(fmt::format("Listening and serving tablerow_exporter on [https://127.0.0.1:{}]\n",
                             auth->port())));
  ExpectReplies(
      *auth,
      {
          {"health with the password", "/healthz", user_, 0, 200,
           R"({"status":"ok","message":"tablerow_exporter is running normally."})"},
          {"landing page", "/", user_, 0, 200, "<!DOCTYPE html>"},
          {"icon", "/favicon.ico", user_, 0, 200, ""},
          {"unknown path", "/nowhere", user_, 0, 404, "404 page not found\n"},
          {"redirect", "//healthz", user_, 0, 301, ""},
          {"metrics, the bucket's one token", "/metrics", user_, 0, 200, "# HELP"},
          {"metrics, the bucket empty", "/metrics", user_, 0, 429, "rate limited"},
          {"no credentials", "/healthz", {}, 0, 401, "Unauthorized\n"},
          {"wrong password", "/healthz", {"-u", "prometheus:Secret"}, 0, 401, "Unauthorized\n"},
          {"unknown user", "/healthz", {"-u", "grafana:secret"}, 0, 401, "Unauthorized\n"},
          {"not Basic", "/", {"-H", "Authorization: Bearer secret"}, 0, 401, "Unauthorized\n"},
          {"unknown path, no credentials", "/nowhere", {}, 0, 401, "Unauthorized\n"},
      });
  ExpectOrderlyStop(*auth);
}

// TLS 1.2 and 1.3 are served, several requests share one connection; TLS 1.1
// is refused at the handshake (a debug line) and plain HTTP is told to use
// HTTPS.
TEST_F(ProtectedEndpointTest, TlsPortRefusesOldVersionsAndPlainHttp) {
  auto auth = StartWithPassword();
  ASSERT_TRUE(auth->WaitReady(15s, 400)) << auth->process().Stderr();
  ExpectReplies(
      *auth,
      {
          {"TLS 1.2", "/healthz", {"-u", "prometheus:secret", "--tls-max", "1.2"}, 0, 200, ""},
          {"TLS 1.1",
           "/healthz",
           {"--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0"},
           35,
           0,
           ""},
      });

  const CurlResult two =
      Https(auth->port(), "/healthz",
            {"-u", "prometheus:secret", "-v", fmt::format("https://127.0.0.1:{}/", auth->port())});
  EXPECT_EQ(two.exit_code, 0);
  EXPECT_THAT(two.raw_stderr, HasSubstr("Re-using existing connection"));

  const CurlResult plain = Curl({fmt::format("http://127.0.0.1:{}/healthz", auth->port())});
  EXPECT_EQ(plain.reply.status, 400);
  EXPECT_EQ(plain.reply.body, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_EQ(plain.reply.Header("connection"), "close");

  ExpectOrderlyStop(*auth);
  // Refused handshakes are debug lines; the log level of these services is debug.
  EXPECT_THAT(LineContaining(auth->LogFile(), "http: TLS handshake error from 127.0.0.1:"),
              AllOf(StartsWith("[DEBUG]"), HasSubstr("unsupported protocol")));
}

// Only a client certificate of the configured authority, over TLS 1.3, gets
// an answer; each refused handshake is one log line.
TEST_F(ProtectedEndpointTest, ClientCertificatesMustComeFromTheTrustedAuthority) {
  auto mtls = StartWithClientCertificates();
  ASSERT_TRUE(mtls->WaitReady(15s, 400)) << mtls->process().Stderr();
  const std::vector<std::string> client_cert = {"--cert", Path("client.crt").string(), "--key",
                                                Path("client.key").string()};
  std::vector<std::string> client_cert_tls12 = client_cert;
  client_cert_tls12.insert(client_cert_tls12.end(), {"--tls-max", "1.2"});
  ExpectReplies(
      *mtls, {
                 {"client certificate", "/healthz", client_cert, 0, 200, "{\"status\":\"ok\""},
                 {"no client certificate", "/healthz", {}, 56, 0, ""},
                 {"client certificate of another authority",
                  "/healthz",
                  {"--cert", Path("stranger.crt").string(), "--key", Path("stranger.key").string()},
                  56,
                  0,
                  ""},
                 {"TLS 1.2 below min_version", "/healthz", client_cert_tls12, 35, 0, ""},
             });
  ExpectOrderlyStop(*mtls);
  EXPECT_EQ(CountLines(mtls->LogFile(), "http: TLS handshake error from"), 3);
}

// The common case of basic authentication without TLS, behind a proxy that
// does TLS, say: the same 401 over plain HTTP.
TEST_F(ProtectedEndpointTest, BasicAuthAloneOverPlainHttp) {
  auto service = Start("plain", fmt::format("basic_auth_users:\n  prometheus: {}\n", hash_));
  // Without TLS settings the service speaks plain HTTP, and a request without a password gets 401,
  // which serves as the sign that it is up.
  ASSERT_TRUE(service->WaitReady(15s, 401)) << service->process().Stderr();
  const std::string url = service->Url("/healthz");
  EXPECT_EQ(Curl({url}).reply.status, 401);
  EXPECT_EQ(Curl({"-u", "prometheus:secret", url}).reply.status, 200);
  EXPECT_THAT(service->process().Stdout(), HasSubstr("[http://127.0.0.1:"));
}

// Certificates are rotated by replacing the files; the next handshake serves
// the new one, and a replacement that does not load leaves the last good one
// in use and says why.
TEST_F(ProtectedEndpointTest, ReplacedCertificateIsServedFromTheNextHandshake) {
  fs::copy_file(Path("server.crt"), Path("live.crt"));
  fs::copy_file(Path("server.key"), Path("live.key"));
  auto service = Start("rotate",
                       "tls_server_config:\n"
                       "  cert_file: live.crt\n"
                       "  key_file: live.key\n");
  ASSERT_TRUE(service->WaitReady(15s, 400)) << service->process().Stderr();
  const auto served_subject = [&] {
    const CurlResult r = Https(service->port(), "/healthz", {"-v"});
    EXPECT_EQ(r.reply.status, 200) << r.raw_stderr;
    return LineContaining(r.raw_stderr, "subject:");
  };
  EXPECT_THAT(served_subject(), HasSubstr("CN=server one"));

  // A rotation writes new files and renames them over the old ones.
  const auto replace = [&](const std::string& from, const std::string& to) {
    fs::copy_file(Path(from), Path(to + ".new"), fs::copy_options::overwrite_existing);
    fs::rename(Path(to + ".new"), Path(to));
  };
  replace("server2.crt", "live.crt");
  replace("server2.key", "live.key");
  EXPECT_THAT(served_subject(), HasSubstr("CN=server two"));

  // Half-way through a botched rotation: the first certificate with the
  // second key.
  replace("server.crt", "live.crt");
  EXPECT_THAT(served_subject(), HasSubstr("CN=server two"));
  const std::string log = service->LogFile();
  EXPECT_THAT(LineContaining(log, "web config file changed but cannot be loaded"),
              AllOf(StartsWith("[ERROR]"), HasSubstr("tls_server_config.key_file: ")));

  replace("server.key", "live.key");
  EXPECT_THAT(served_subject(), HasSubstr("CN=server one"));
}

}  // namespace
}  // namespace e2e
