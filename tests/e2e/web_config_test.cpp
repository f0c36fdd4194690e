// One web configuration file for several exporters: each variant given to the
// real binary and, where it is installed, to Debian's
// prometheus-mysqld-exporter, with the same outcome expected from both:
// whether it starts, and the status, headers and TLS version curl sees.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/service_harness.h"
#include "platform/http/test_pki.h"
#include "support/wait_for.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPeer = "/usr/bin/prometheus-mysqld-exporter";

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path.string() + ".new") << text;
  fs::rename(path.string() + ".new", path);
}

// What a client saw of one request.
struct Seen {
  bool started = false;
  int status = 0;  // 0: no reply (the handshake failed)
  std::string tls_version;
  std::map<std::string, std::string> headers;  // the configurable ones that came
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "started " << s.started << ", status " << s.status << ", " << s.tls_version;
  for (const auto& [name, value] : s.headers) os << ", " << name << ": " << value;
  return os;
}

constexpr const char* kConfigurable[] = {"content-security-policy", "strict-transport-security",
                                         "x-content-type-options", "x-frame-options",
                                         "x-xss-protection"};

// A server given a web configuration file: ours or the peer.
class Under {
 public:
  virtual ~Under() = default;
  virtual int port() const = 0;
  virtual Process& process() = 0;
  // Whether it took its configuration and listens (true) or ended first
  // (false); decided once. A loaded machine may take long to get there,
  // hence the generous deadline.
  bool Started() {
    if (!started_) {
      bool listening = false;
      const bool decided = support::WaitFor(
          [&] {
            if (!process().Running()) return true;
            listening = TookItsConfiguration() && ListensOn(process().pid(), port());
            return listening;
          },
          60s);
      started_ = decided && listening;
    }
    return *started_;
  }
  // Whether it ended because another program took its port between
  // FreePort() and its bind: no verdict on the configuration.
  bool LostItsPort() {
    if (Started()) return false;
    std::string err = process().Stderr();
    std::ranges::transform(err, err.begin(), [](unsigned char c) { return std::tolower(c); });
    return err.find("address already in use") != std::string::npos;
  }

 protected:
  // Whether it has taken its web configuration file: ours reads it before it
  // listens.
  virtual bool TookItsConfiguration() { return true; }

 private:
  std::optional<bool> started_;
};

// A server that `make` starts; started again on another port while it loses
// its port to another program.
template <class Make>
auto StartServer(Make make) {
  auto server = make();
  for (int attempt = 1; attempt < 5 && server->LostItsPort(); ++attempt) server = make();
  return server;
}

class Ours : public Under {
 public:
  explicit Ours(const fs::path& web)
      : service_(ServiceOptions().Args({"--web.config.file", web.string()})) {}
  int port() const override { return service_.port(); }
  Process& process() override { return service_.process(); }
  Service& service() { return service_; }

 private:
  Service service_;
};

class Peer : public Under {
 public:
  Peer(const fs::path& dir, const fs::path& web) : port_(FreePort()) {
    // It wants database credentials to start, and never uses them here.
    std::ofstream(dir / "my.cnf") << "[client]\nuser=test\npassword=test\nhost=127.0.0.1\nport=1\n";
    process_ = std::make_unique<Process>(
        kPeer,
        std::vector<std::string>{"--config.my-cnf=" + (dir / "my.cnf").string(),
                                 fmt::format("--web.listen-address=127.0.0.1:{}", port_),
                                 "--web.config.file=" + web.string()},
        dir);
  }
  int port() const override { return port_; }
  Process& process() override { return *process_; }

 protected:
  // It listens before it reads the web configuration file, and ends when it
  // cannot use it: only its word that it took the file shows it started.
  bool TookItsConfiguration() override {
    const std::string err = process_->Stderr();
    return err.find("msg=\"TLS is enabled.\"") != std::string::npos ||
           err.find("msg=\"TLS is disabled.\"") != std::string::npos;
  }

 private:
  int port_;
  std::unique_ptr<Process> process_;
};

class WebConfigTest : public ::testing::Test {
 protected:
  WebConfigTest() {
    http_test::TestPki pki(dir_.path());
    pki.Issue("server", "server");
    pki.Issue("client", "client", "DNS:scraper.example,IP:127.0.0.1");
    pki.Issue("other", "other", "DNS:elsewhere.example");
    hash_ = BcryptHash("secret");
  }

  fs::path Path(const std::string& name) const { return dir_.path() / name; }

  static bool PeerInstalled() { return ::access(kPeer, X_OK) == 0; }

  // One request over HTTPS (plain HTTP with `https` false), as curl sees it.
  Seen Request(Under& server, bool https, std::vector<std::string> args) const {
    Seen seen;
    seen.started = true;
    args.insert(args.begin(), {"-v", "--http1.1", "--cacert", Path("ca.crt").string()});
    args.push_back(fmt::format("{}://127.0.0.1:{}/", https ? "https" : "http", server.port()));
    const CurlResult r = Curl(args);
    seen.status = r.reply.status;
    std::smatch m;
    if (std::regex_search(r.raw_stderr, m, std::regex("SSL connection using (TLSv[0-9.]+)"))) {
      seen.tls_version = m[1];
    }
    for (const char* name : kConfigurable) {
      if (r.reply.Has(name)) seen.headers[name] = r.reply.Header(name);
    }
    // Both servers answer with nosniff where they reply with plain text.
    if (seen.headers["x-content-type-options"] == "nosniff" &&
        r.reply.Header("content-type").starts_with("text/plain")) {
      seen.headers.erase("x-content-type-options");
    }
    std::erase_if(seen.headers, [](const auto& h) { return h.second.empty(); });
    return seen;
  }

  TempDir dir_;
  std::string hash_;
};

const std::string kTls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

struct Variant {
  const char* name;
  std::string yaml;
  bool peer_knows;  // the peer's version of the format has every key
  bool starts;
  std::vector<std::string> curl_args;
  int status;
  std::string tls_version;
  std::map<std::string, std::string> headers;
};

TEST_F(WebConfigTest, EveryVariantStartsOrIsRefusedAsThePeerDoes) {
  const std::vector<std::string> client = {"--cert", Path("client.crt").string(), "--key",
                                           Path("client.key").string()};
  const std::vector<std::string> other = {"--cert", Path("other.crt").string(), "--key",
                                          Path("other.key").string()};
  const std::vector<std::string> tls12 = {"--tls-max", "1.2"};
  std::string inline_pair = "tls_server_config:\n  cert: |\n";
  for (const char* name : {"server.crt", "server.key"}) {
    if (std::string_view(name) == "server.key") inline_pair += "  key: |\n";
    std::ifstream in(Path(name));
    for (std::string line; std::getline(in, line);) inline_pair += "    " + line + "\n";
  }
  const Variant variants[] = {
      {"cipher_suites",
       kTls + "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
              "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n",
       true,
       true,
       tls12,
       200,
       "TLSv1.2",
       {}},
      {"curve_preferences",
       kTls + "  curve_preferences: [CurveP256, X25519]\n",
       true,
       true,
       {},
       200,
       "TLSv1.3",
       {}},
      {"prefer_server_cipher_suites",
       kTls + "  prefer_server_cipher_suites: false\n",
       true,
       true,
       tls12,
       200,
       "TLSv1.2",
       {}},
      {"http2 off",
       kTls + "http_server_config:\n  http2: false\n",
       true,
       true,
       {},
       200,
       "TLSv1.3",
       {}},
      {"http2 on",
       kTls + "http_server_config:\n  http2: true\n",
       true,
       true,
       {},
       200,
       "TLSv1.3",
       {}},
      {"headers",
       kTls + "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
              "    X-Content-Type-Options: nosniff\n"
              "    Strict-Transport-Security: max-age=31536000\n"
              "    Content-Security-Policy: default-src 'none'\n"
              "    X-XSS-Protection: 1; mode=block\n",
       true,
       true,
       {},
       200,
       "TLSv1.3",
       {{"x-frame-options", "deny"},
        {"x-content-type-options", "nosniff"},
        {"strict-transport-security", "max-age=31536000"},
        {"content-security-policy", "default-src 'none'"},
        {"x-xss-protection", "1; mode=block"}}},
      {"RequireClientCert with a certificate",
       kTls + "  client_auth_type: RequireClientCert\n",
       true,
       true,
       client,
       200,
       "TLSv1.3",
       {}},
      {"RequireClientCert without one",
       kTls + "  client_auth_type: RequireClientCert\n",
       true,
       true,
       {},
       0,
       "TLSv1.3",
       {}},
      {"min_version TLS10", kTls + "  min_version: TLS10\n", true, true, tls12, 200, "TLSv1.2", {}},
      {"min_version TLS11", kTls + "  min_version: TLS11\n", true, true, {}, 200, "TLSv1.3", {}},
      {"VerifyClientCertIfGiven without a CA",
       kTls + "  client_auth_type: VerifyClientCertIfGiven\n",
       true,
       true,
       {},
       200,
       "TLSv1.3",
       {}},
      // The format's own example: a certificate and two users.
      {"the format's example file",
       "# TLS and basic authentication configuration example.\n"
       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
       "basic_auth_users:\n"
       "  alice: $2y$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze\n"
       "  bob: $2y$10$hLqFl9jSjoAAy95Z/zw8Ye8wkdMBM8c5Bn1ptYqP/AXyV0.oy0S8m\n",
       true,
       true,
       {},
       401,
       "TLSv1.3",
       {}},
      {"basic auth with headers",
       fmt::format("basic_auth_users:\n  prometheus: {}\nhttp_server_config:\n  headers:\n"
                   "    X-Frame-Options: sameorigin\n",
                   hash_),
       true,
       true,
       {"-u", "prometheus:secret"},
       200,
       "",
       {{"x-frame-options", "sameorigin"}}},
      {"header the format does not allow",
       kTls + "http_server_config:\n  headers:\n    Server: x\n",
       true,
       false,
       {},
       0,
       "",
       {}},
      {"header value the format does not allow",
       kTls + "http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       true,
       false,
       {},
       0,
       "",
       {}},
      {"unknown cipher",
       kTls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_FOO]\n",
       true,
       false,
       {},
       0,
       "",
       {}},
      {"unknown curve", kTls + "  curve_preferences: [P-256]\n", true, false, {}, 0, "", {}},
      {"unknown key", kTls + "  client_auth: NoClientCert\n", true, false, {}, 0, "", {}},
      {"unknown client_auth_type",
       kTls + "  client_auth_type: Always\n",
       true,
       false,
       {},
       0,
       "",
       {}},
      {"client CA without a policy",
       kTls + "  client_ca_file: ca.crt\n",
       true,
       false,
       {},
       0,
       "",
       {}},
      {"missing key file",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: none.key\n",
       true,
       false,
       {},
       0,
       "",
       {}},
      // Keys of later versions of the format than the peer's.
      {"client_allowed_sans, a name of the certificate",
       kTls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
              "  client_allowed_sans: [scraper.example]\n",
       false,
       true,
       client,
       200,
       "TLSv1.3",
       {}},
      {"client_allowed_sans, none of its names",
       kTls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
              "  client_allowed_sans: [scraper.example]\n",
       false,
       true,
       other,
       0,
       "TLSv1.3",
       {}},
      {"client_allowed_sans without a required certificate",
       kTls + "  client_auth_type: RequestClientCert\n  client_allowed_sans: [scraper.example]\n",
       false,
       false,
       {},
       0,
       "",
       {}},
      {"inline certificate and key", inline_pair, false, true, {}, 200, "TLSv1.3", {}},
  };
  const bool peer_installed = PeerInstalled();
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const fs::path web = Path("web.yml");
    Write(web, v.yaml);
    const bool https = v.yaml.find("tls_server_config") != std::string::npos;
    Seen want{.started = v.starts,
              .status = v.starts ? v.status : 0,
              .tls_version = v.starts && https && v.status != 0 ? v.tls_version : "",
              .headers = v.headers};
    if (!v.starts) want.headers.clear();

    const auto started = StartServer([&] { return std::make_unique<Ours>(web); });
    Ours& ours = *started;
    Seen got;
    if (ours.Started()) got = Request(ours, https, v.curl_args);
    if (got.status == 0) got.tls_version.clear();
    EXPECT_EQ(got.started, want.started) << ours.process().Stderr();
    EXPECT_EQ(got.status, want.status) << got;
    EXPECT_EQ(got.tls_version, want.tls_version) << got;
    EXPECT_EQ(got.headers, want.headers) << got;
    if (!v.starts) {
      EXPECT_THAT(ours.process().Stderr(), HasSubstr("web config file " + web.string()));
    }

    if (!peer_installed || !v.peer_knows) continue;
    const auto peer_started = StartServer([&] { return std::make_unique<Peer>(dir_.path(), web); });
    Peer& peer = *peer_started;
    Seen theirs;
    if (peer.Started()) theirs = Request(peer, https, v.curl_args);
    if (theirs.status == 0) theirs.tls_version.clear();
    EXPECT_EQ(theirs.started, got.started) << "peer: " << peer.process().Stderr();
    EXPECT_EQ(theirs.status, got.status) << "peer: " << theirs;
    EXPECT_EQ(theirs.tls_version, got.tls_version) << "peer: " << theirs;
    EXPECT_EQ(theirs.headers, got.headers) << "peer: " << theirs;
  }
}

// A password hash edited in the file applies without a restart, on both; a
// broken edit keeps the last good file on ours.
TEST_F(WebConfigTest, AHashEditedWhileRunningApplies) {
  const fs::path web = Path("web.yml");
  const auto users = [](const std::string& hash) {
    return kTls + fmt::format("basic_auth_users:\n  prometheus: {}\n", hash);
  };
  Write(web, users(hash_));
  Ours ours(web);
  ASSERT_TRUE(ours.Started()) << ours.process().Stderr();
  std::unique_ptr<Peer> peer;
  if (PeerInstalled()) {
    peer = std::make_unique<Peer>(dir_.path(), web);
    ASSERT_TRUE(peer->Started()) << peer->process().Stderr();
  }
  std::vector<Under*> servers{&ours};
  if (peer) servers.push_back(peer.get());
  const auto status = [&](Under& s, const std::string& password) {
    return Request(s, true, {"-u", "prometheus:" + password}).status;
  };
  for (Under* s : servers) EXPECT_EQ(status(*s, "secret"), 200);

  Write(web, users(BcryptHash("changed")));
  for (Under* s : servers) {
    EXPECT_TRUE(support::WaitFor([&] { return status(*s, "changed") == 200; }, 10s));
    EXPECT_EQ(status(*s, "secret"), 401);
  }

  // Ours keeps the last good file through a broken edit, says so once, and
  // takes the next good one.
  Write(web, users("[broken"));
  EXPECT_EQ(status(ours, "changed"), 200);
  EXPECT_EQ(status(ours, "changed"), 200);
  EXPECT_TRUE(support::WaitFor(
      [&] {
        return CountLines(ours.service().LogFile(),
                          "web config file changed but cannot be loaded") == 1;
      },
      10s))
      << ours.service().LogFile();
  Write(web, users(hash_));
  EXPECT_TRUE(support::WaitFor([&] { return status(ours, "secret") == 200; }, 10s));
  EXPECT_EQ(CountLines(ours.service().LogFile(), "web config file changed but cannot be loaded"),
            1);
}

// min_version below TLS 1.2 starts, and says once at start-up that TLS 1.2
// stays the floor.
TEST_F(WebConfigTest, AnOldMinVersionIsOneWarning) {
  const fs::path web = Path("web.yml");
  Write(web, kTls + "  min_version: TLS10\n");
  Ours ours(web);
  ASSERT_TRUE(ours.Started()) << ours.process().Stderr();
  const std::string out = ours.process().Stderr() + ours.service().LogFile();
  EXPECT_EQ(CountLines(out, "tls_server_config.min_version: TLS10 is older than TLS12"), 1) << out;
  EXPECT_THAT(LineContaining(out, "tls_server_config.min_version"), StartsWith("[WARNING]")) << out;
  // A client that speaks TLS 1.1 at most is refused.
  const CurlResult old =
      Curl({"--cacert", Path("ca.crt").string(), "--tlsv1.1", "--tls-max", "1.1", "--ciphers",
            "DEFAULT@SECLEVEL=0", fmt::format("https://127.0.0.1:{}/", ours.port())});
  EXPECT_EQ(old.exit_code, 35) << old.raw_stderr;
}

// Requests beyond the burst get 429 on every route, before the credentials
// are looked at.
TEST_F(WebConfigTest, RateLimitedBurst) {
  const fs::path web = Path("web.yml");
  Write(web, fmt::format("basic_auth_users:\n  prometheus: {}\nrate_limit:\n  interval: 1h\n"
                         "  burst: 3\n",
                         hash_));
  Ours ours(web);
  ASSERT_TRUE(ours.Started()) << ours.process().Stderr();
  const auto url = [&](const char* path) { return ours.service().Url(path); };
  EXPECT_EQ(Curl({"-u", "prometheus:secret", url("/healthz")}).reply.status, 200);
  EXPECT_EQ(Curl({url("/healthz")}).reply.status, 401);
  EXPECT_EQ(Curl({"-u", "prometheus:secret", url("/")}).reply.status, 200);
  for (const char* path : {"/healthz", "/", "/metrics", "/favicon.ico", "/nowhere"}) {
    SCOPED_TRACE(path);
    const CurlResult r = Curl({url(path)});
    EXPECT_EQ(r.reply.status, 429);
    EXPECT_EQ(r.reply.body, "Too Many Requests\n");
  }
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    unsigned bits = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      bits = (bits << 8) | (j < n ? static_cast<unsigned char>(in[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= n ? kAlphabet[(bits >> (18 - 6 * j)) & 0x3F] : '=';
    }
  }
  return out;
}

// A flood of wrong passwords, each a bcrypt of its own, cannot hold a valid
// login back: the hashing queue is bounded, so most of the flood gets 429 at
// once and the valid login gets its turn within a second.
TEST_F(WebConfigTest, AValidLoginAnswersDuringAFloodOfWrongPasswords) {
  const fs::path web = Path("web.yml");
  Write(web, fmt::format("basic_auth_users:\n  prometheus: {}\n", hash_));
  Ours ours(web);
  ASSERT_TRUE(ours.Started()) << ours.process().Stderr();
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 400; ++i) {
    auto c = std::make_unique<RawClient>(ours.port());
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send(fmt::format(
        "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\nAuthorization: Basic {}\r\n\r\n",
        Base64(fmt::format("prometheus:wrong{}", i)))));
    flood.push_back(std::move(c));
  }
  const std::string url = ours.service().Url("/healthz");
  EXPECT_TRUE(support::WaitFor(
      [&] {
        return Curl({"-u", "prometheus:secret", url}).reply.status == 200;
      },
      1s));
  int refused = 0, busy = 0;
  for (auto& c : flood) {
    const std::string reply = c->ReadToEnd();
    refused += reply.starts_with("HTTP/1.1 401 ");
    busy += reply.starts_with("HTTP/1.1 429 ");
  }
  EXPECT_EQ(refused + busy, 400);
  EXPECT_GT(busy, 300);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace e2e
