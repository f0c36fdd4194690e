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

void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A certificate authority with a server certificate and a client one, and a
// second authority whose client certificate the server must not take.
class ProtectedEndpointTest : public ::testing::Test {
 protected:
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
    Write(Path(name + ".yml"), web_config);
    std::vector<std::string> args{"--web.config.file", Path(name + ".yml").string()};
    args.insert(args.end(), more_args.begin(), more_args.end());
    return std::make_unique<Service>(ServiceOptions().Args(args));
  }

  // curl over HTTPS, trusting the test authority.
  CurlResult Https(int port, const std::string& target, std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"--cacert", Path("ca.crt").string()});
    args.push_back(fmt::format("https://127.0.0.1:{}{}", port, target));
    return Curl(args);
  }

  TempDir dir_;
  std::string hash_;
};

TEST_F(ProtectedEndpointTest, TlsBasicAuthAndClientCertificatesAsCurlSeesThem) {
  ASSERT_THAT(hash_, StartsWith("$2y$10$"));
  auto auth = Start("auth",
                    fmt::format("tls_server_config:\n"
                                "  cert_file: server.crt\n"
                                "  key_file: server.key\n"
                                "basic_auth_users:\n"
                                "  prometheus: {}\n",
                                hash_),
                    {"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "1h"});
  auto mtls = Start("mtls",
                    "tls_server_config:\n"
                    "  cert_file: server.crt\n"
                    "  key_file: server.key\n"
                    "  client_auth_type: RequireAndVerifyClientCert\n"
                    "  client_ca_file: ca.crt\n"
                    "  min_version: TLS13\n");
  // A plain-HTTP request to either port is answered, which shows it is up.
  ASSERT_TRUE(auth->WaitReady(15s, 400)) << auth->process().Stderr();
  ASSERT_TRUE(mtls->WaitReady(15s, 400)) << mtls->process().Stderr();
  EXPECT_THAT(
      auth->process().Stdout(),
      StartsWith(fmt::format("Listening and serving tablerow_exporter on [https://127.0.0.1:{}]\n",
                             auth->port())));

  const std::vector<std::string> user = {"-u", "prometheus:secret"};
  const std::vector<std::string> client_cert = {"--cert", Path("client.crt").string(), "--key",
                                                Path("client.key").string()};
  const std::vector<std::string> stranger_cert = {"--cert", Path("stranger.crt").string(), "--key",
                                                  Path("stranger.key").string()};
  const std::vector<std::string> tls11 = {"--tlsv1.1", "--tls-max", "1.1", "--ciphers",
                                          "DEFAULT@SECLEVEL=0"};
  struct Case {
    const char* name;
    Service* service;
    std::string target;
    std::vector<std::string> args;
    int curl_exit;  // 0: a reply came
    int status;
    std::string body;  // the start of the body
  };
  const Case cases[] = {
      {"health with the password", auth.get(), "/healthz", user, 0, 200,
       R"({"status":"ok","message":"tablerow_exporter is running normally."})"},
      {"landing page", auth.get(), "/", user, 0, 200, "<!DOCTYPE html>"},
      {"icon", auth.get(), "/favicon.ico", user, 0, 200, ""},
      {"unknown path", auth.get(), "/nowhere", user, 0, 404, "404 page not found\n"},
      {"redirect", auth.get(), "//healthz", user, 0, 301, ""},
      {"metrics, the bucket's one token", auth.get(), "/metrics", user, 0, 200, "# HELP"},
      {"metrics, the bucket empty", auth.get(), "/metrics", user, 0, 429, "rate limited"},
      {"no credentials", auth.get(), "/healthz", {}, 0, 401, "Unauthorized\n"},
      {"wrong password",
       auth.get(),
       "/healthz",
       {"-u", "prometheus:Secret"},
       0,
       401,
       "Unauthorized\n"},
      {"unknown user", auth.get(), "/healthz", {"-u", "grafana:secret"}, 0, 401, "Unauthorized\n"},
      {"not Basic",
       auth.get(),
       "/",
       {"-H", "Authorization: Bearer secret"},
       0,
       401,
       "Unauthorized\n"},
      {"unknown path, no credentials", auth.get(), "/nowhere", {}, 0, 401, "Unauthorized\n"},
      {"TLS 1.2",
       auth.get(),
       "/healthz",
       {"-u", "prometheus:secret", "--tls-max", "1.2"},
       0,
       200,
       ""},
      {"TLS 1.1", auth.get(), "/healthz", tls11, 35, 0, ""},
      {"client certificate", mtls.get(), "/healthz", client_cert, 0, 200, "{\"status\":\"ok\""},
      {"no client certificate", mtls.get(), "/healthz", {}, 56, 0, ""},
      {"client certificate of another authority", mtls.get(), "/healthz", stranger_cert, 56, 0, ""},
      {"TLS 1.2 below min_version",
       mtls.get(),
       "/healthz",
       {"--cert", Path("client.crt").string(), "--key", Path("client.key").string(), "--tls-max",
        "1.2"},
       35,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlResult r = Https(c.service->port(), c.target, c.args);
    EXPECT_EQ(r.exit_code, c.curl_exit) << r.raw_stderr;
    EXPECT_EQ(r.reply.status, c.status);
    EXPECT_THAT(r.reply.body, StartsWith(c.body));
    if (c.status == 401) {
      EXPECT_EQ(r.reply.Header("www-authenticate"), "Basic");
      EXPECT_EQ(r.reply.Header("content-type"), "text/plain; charset=utf-8");
    }
  }

  // One connection for several requests.
  const CurlResult two =
      Https(auth->port(), "/healthz",
            {"-u", "prometheus:secret", "-v", fmt::format("https://127.0.0.1:{}/", auth->port())});
  EXPECT_EQ(two.exit_code, 0);
  EXPECT_THAT(two.raw_stderr, HasSubstr("Re-using existing connection"));

  // Plain HTTP to the TLS port.
  const CurlResult plain = Curl({fmt::format("http://127.0.0.1:{}/healthz", auth->port())});
  EXPECT_EQ(plain.reply.status, 400);
  EXPECT_EQ(plain.reply.body, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_EQ(plain.reply.Header("connection"), "close");

  for (Service* service : {auth.get(), mtls.get()}) {
    const ExitStatus status = service->Stop();
    EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);
    const std::string log = service->LogFile();
    EXPECT_EQ(FindInOrder(log, {"Stopping Server", "Server gracefully stopped",
                                "Exit exporter server completed"}),
              "")
        << log;
    EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));
    EXPECT_THAT(service->process().Stdout(), EndsWith("Shutting down server..."));
  }
  // Refused handshakes are debug lines; the log level of these services is debug.
  const std::string auth_log = auth->LogFile();
  EXPECT_THAT(LineContaining(auth_log, "http: TLS handshake error from 127.0.0.1:"),
              AllOf(StartsWith("[DEBUG]"), HasSubstr("unsupported protocol")));
  EXPECT_EQ(CountLines(mtls->LogFile(), "http: TLS handshake error from"), 3);
}

// The common case of basic authentication without TLS, behind a proxy that
// does TLS, say: the same 401 over plain HTTP.
TEST_F(ProtectedEndpointTest, BasicAuthAloneOverPlainHttp) {
  auto service = Start("plain", fmt::format("basic_auth_users:\n  prometheus: {}\n", hash_));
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
