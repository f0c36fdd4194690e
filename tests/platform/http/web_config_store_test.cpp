// The web configuration as a running server sees it: the file followed as it
// changes, and what it asks of every request.
#include "platform/http/web_config_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/http/test_pki.h"
#include "support/temp_dir.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// bcrypt at cost 4: "secret" and "pa:ss".
constexpr const char* kSecretHash = "$2b$04$Awthb3HSAGjsaQK0tNkZbeBpGA55Y0E/fWtR8Iq14Y6mfccJw1.j2";
constexpr const char* kPassHash = "$2b$04$SwBpJQUHVb/ifgx/hxwfI.yEG6MT6a6HV7NUKXRfh4Qbfigoyx8xO";
constexpr const char* kAliceSecret = "Basic YWxpY2U6c2VjcmV0";
constexpr const char* kAlicePass = "Basic YWxpY2U6cGE6c3M=";

std::string Subject(const std::shared_ptr<const WebSettings>& s) {
  X509* cert = SSL_CTX_get0_certificate(s->tls->native_handle());
  if (cert == nullptr) return "";
  char text[256];
  X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
  return text;
}

class WebConfigStoreTest : public ::testing::Test {
 protected:
  WebConfigStoreTest() : dir_(scratch_.path()), pki_(dir_) {
    pki_.Issue("one", "one");
    pki_.Issue("two", "two");
    Replace("server.crt", Read("one.crt"));
    Replace("server.key", Read("one.key"));
  }

  // Writes a new version the way editors and rotations do: a new file
  // renamed over the old one.
  void Replace(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / (name + ".new")) << content;
    fs::rename(dir_ / (name + ".new"), dir_ / name);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::shared_ptr<WebConfigStore> Open(const std::string& yaml) {
    Replace("web.yml", yaml);
    auto store =
        WebConfigStore::Open((dir_ / "web.yml").string(),
                             {.error = [this](std::string_view m) { errors_.emplace_back(m); },
                              .warning = [this](std::string_view m) { warnings_.emplace_back(m); },
                              .info = {}});
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? *store : nullptr;
  }

  // One request through Protect, answered 200 "ok" by the wrapped handler.
  Response Serve(const std::shared_ptr<WebConfigStore>& store, const std::string& authorization) {
    Handler guarded = Protect(store, [](const Request&) {
      Response r{.status = 200, .header = {}, .body = "ok"};
      r.header.set("X-Frame-Options", "sameorigin");  // the handler's own wins
      return Ready(std::move(r));
    });
    Request req;
    if (!authorization.empty()) req.headers.set("Authorization", authorization);
    asio::io_context io;
    auto done = asio::co_spawn(io, guarded(req), asio::use_future);
    io.run();
    return done.get();
  }

  support::TempDir scratch_;
  fs::path dir_;  // scratch_'s
  http_test::TestPki pki_;
  std::vector<std::string> errors_, warnings_;
};

const std::string kTls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

// Users, headers and limits follow the file; a version that does not load
// is logged once and the last good one stays until the file changes again.
TEST_F(WebConfigStoreTest, FollowsTheFileAndKeepsTheLastGoodVersion) {
  auto store = Open(fmt::format("basic_auth_users:\n  alice: {}\n", kSecretHash));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Serve(store, kAliceSecret).status, 200);
  EXPECT_EQ(Serve(store, kAlicePass).status, 401);

  // The hash changes while running: the remembered success is gone.
  Replace("web.yml", fmt::format("basic_auth_users:\n  alice: {}\nhttp_server_config:\n"
                                 "  headers:\n    Strict-Transport-Security: max-age=60\n"
                                 "    X-Frame-Options: deny\n",
                                 kPassHash));
  Response after = Serve(store, kAliceSecret);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.header["Strict-Transport-Security"], "max-age=60");
  EXPECT_EQ(after.header["X-Frame-Options"], "deny");
  Response ok = Serve(store, kAlicePass);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header["Strict-Transport-Security"], "max-age=60");
  EXPECT_EQ(ok.header["X-Frame-Options"], "sameorigin");
  EXPECT_EQ(store->reloads(), 1u);

  // A broken edit: the last good version stays, and is reported once.
  Replace("web.yml", "basic_auth_users:\n  alice: [\n");
  EXPECT_EQ(Serve(store, kAlicePass).status, 200);
  EXPECT_EQ(Serve(store, kAlicePass).status, 200);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], StartsWith("web config file changed but cannot be loaded; keeping the "
                                     "previous settings: web config file " +
                                     (dir_ / "web.yml").string() + ": yaml: line "));
  // So is a removed file, and a file that would switch to TLS.
  fs::remove(dir_ / "web.yml");
  EXPECT_EQ(Serve(store, kAlicePass).status, 200);
  Replace("web.yml", kTls);
  EXPECT_EQ(Serve(store, kAlicePass).status, 200);
  ASSERT_EQ(errors_.size(), 3u);
  EXPECT_THAT(errors_[1], HasSubstr("No such file or directory"));
  EXPECT_THAT(errors_[2], HasSubstr("tls_server_config: the server was started without TLS; "
                                    "adding it takes a restart"));
  // Reload() reads it again unchanged, and says why it still does not load.
  auto forced = store->Reload();
  ASSERT_FALSE(forced.has_value());
  EXPECT_THAT(forced.error().message(), HasSubstr("adding it takes a restart"));
  EXPECT_EQ(errors_.size(), 3u);

  Replace("web.yml", "rate_limit:\n  interval: 1h\n  burst: 2\n");
  EXPECT_EQ(Serve(store, "").status, 200);  // no users any more
  EXPECT_EQ(Serve(store, "").status, 200);
  Response limited = Serve(store, "");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "Too Many Requests\n");
  EXPECT_THAT(warnings_, IsEmpty());
}

// The rate limit comes before the credentials: a client without them sees
// 429 once the bucket is empty, not 401. Headers go on every reply.
TEST_F(WebConfigStoreTest, RateLimitComesFirstAndHeadersGoOnEveryReply) {
  auto store =
      Open(fmt::format("basic_auth_users:\n  alice: {}\nrate_limit:\n  interval: 1h\n"
                       "  burst: 1\nhttp_server_config:\n  headers:\n"
                       "    Content-Security-Policy: default-src 'none'\n",
                       kSecretHash));
  ASSERT_NE(store, nullptr);
  Response refused = Serve(store, "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header["WWW-Authenticate"], "Basic");
  EXPECT_EQ(refused.header["Content-Security-Policy"], "default-src 'none'");
  Response limited = Serve(store, kAliceSecret);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header["Content-Security-Policy"], "default-src 'none'");
  EXPECT_EQ(store->auth()->hashes(), 0u);
}

// Certificates rotate under a file that stays the same: the next handshake
// gets the new pair; half a rotation keeps the old pair. A chmod that makes
// a key readable changes only the file's ctime, and counts as a change.
TEST_F(WebConfigStoreTest, HandshakesFollowTheNamedFiles) {
  auto store = Open(kTls + "  min_version: TLS11\n");
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(warnings_, ElementsAre(HasSubstr("tls_server_config.min_version: TLS11 is older")));
  const auto first = store->ForHandshake();
  EXPECT_EQ(Subject(first), "/CN=one");
  EXPECT_EQ(store->ForHandshake(), first);  // nothing changed, nothing rebuilt
  EXPECT_EQ(store->ForRequest(), first);    // requests look at the file alone

  Replace("server.crt", Read("two.crt"));
  EXPECT_EQ(store->ForHandshake(), first);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], HasSubstr("tls_server_config.key_file: "));
  EXPECT_EQ(store->ForHandshake(), first);
  EXPECT_EQ(errors_.size(), 1u);  // not again for the same files

  // The key arrives unreadable, then a chmod makes it readable.
  std::ofstream(dir_ / "server.key.new") << Read("two.key");
  ::chmod((dir_ / "server.key.new").c_str(), 0);
  fs::rename(dir_ / "server.key.new", dir_ / "server.key");
  if (::geteuid() != 0) {
    EXPECT_EQ(store->ForHandshake(), first);
    EXPECT_EQ(errors_.size(), 2u);
  }
  ::chmod((dir_ / "server.key").c_str(), 0600);
  const auto second = store->ForHandshake();
  EXPECT_EQ(Subject(second), "/CN=two");
  EXPECT_EQ(store->reloads(), 1u);
}

}  // namespace
}  // namespace platform::http
