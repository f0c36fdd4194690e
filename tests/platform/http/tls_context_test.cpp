/*
 * Drives TlsContextStore with certificate files in a scratch directory. The fixture issues two
 * pairs, "one" and "two", and sets up copies of "one" as server.crt and server.key, the files a
 * store is pointed at. One test gives New() files that do not load and checks how each error
 * begins. The other rotates the live pair under a single store and compares the contexts Current()
 * returns, the reload count and the log after each step, so its steps build on one another and
 * cannot be reordered.
 */
#include "platform/http/tls_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/http/test_pki.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::http::ClientAuth;
using platform::http::TlsContextStore;
using platform::http::TlsServerConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The subject of the certificate a context serves.
std::string Subject(const std::shared_ptr<boost::asio::ssl::context>& ctx) {
  // The get0 call returns a pointer that still belongs to the context, so it must not be freed
  // here.
  X509* cert = SSL_CTX_get0_certificate(ctx->native_handle());
  if (cert == nullptr) return "";
  char text[256];
  // Writes a terminated string, cut to the buffer if need be, in the slash form that the tests
  // compare with, such as "/CN=one".
  X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
  return text;
}

class TlsContextTest : public ::testing::Test {
 protected:
  TlsContextTest() : dir_(scratch_.path()), pki_(dir_) {
    pki_.Issue("one", "one");
    pki_.Issue("two", "two");
    // Copies, so that a test can overwrite server.crt and server.key while the issued pairs stay
    // intact as sources for Read().
    fs::copy_file(dir_ / "one.crt", dir_ / "server.crt");
    fs::copy_file(dir_ / "one.key", dir_ / "server.key");
  }

  TlsServerConfig Config() const {
    return {.cert_file = (dir_ / "server.crt").string(),
            .key_file = (dir_ / "server.key").string()};
  }

  // Replaces a file the way a rotation does: a new file renamed over it.
  void Replace(const std::string& name, const std::string& content) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the rename below moves a complete file.
    std::ofstream(dir_ / (name + ".new")) << content;
    fs::rename(dir_ / (name + ".new"), dir_ / name);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Members are built in this order: the directory must exist before dir_ names it and pki_ writes
  // into it, and it is removed last.
  support::TempDir scratch_;
  fs::path dir_;  // scratch_'s
  http_test::TestPki pki_;
};

TEST_F(TlsContextTest, FilesThatDoNotLoadAreRefusedNamingKeyAndFile) {
  const std::string dir = dir_.string();
  std::ofstream(dir_ / "garbage.pem") << "not a certificate\n";
  struct Case {
    const char* what;
    TlsServerConfig config;
    std::string error;
  };
  // Starts from a config that loads and applies one change, so each case has a single fault to
  // report.
  auto with = [this](auto change) {
    TlsServerConfig c = Config();
    change(c);
    return c;
  };
  const Case cases[] = {
      {"missing certificate", with([&](TlsServerConfig& c) { c.cert_file = dir + "/none.crt"; }),
       "tls_server_config.cert_file: open " + dir + "/none.crt: No such file or directory"},
      {"certificate not PEM", with([&](TlsServerConfig& c) { c.cert_file = dir + "/garbage.pem"; }),
       "tls_server_config.cert_file: " + dir + "/garbage.pem: "},
      {"missing key", with([&](TlsServerConfig& c) { c.key_file = dir + "/none.key"; }),
       "tls_server_config.key_file: open " + dir + "/none.key: No such file or directory"},
      {"key of another certificate",
       with([&](TlsServerConfig& c) { c.key_file = dir + "/two.key"; }),
       "tls_server_config.key_file: " + dir + "/two.key: "},
      {"client CA without certificates", with([&](TlsServerConfig& c) {
         // garbage.pem exists and can be read, so this refusal comes from its content.
         c.client_auth = ClientAuth::kRequireAndVerifyClientCert;
         c.client_ca_file = dir + "/garbage.pem";
       }),
       "tls_server_config.client_ca_file: " + dir + "/garbage.pem: no certificate found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = TlsContextStore::New(c.config, nullptr);
    ASSERT_FALSE(store.has_value());
    // Only the beginning is compared; some cases end in a colon because the reason that follows is
    // left open.
    EXPECT_THAT(store.error().message(), StartsWith(c.error));
  }

  TlsServerConfig verified = Config();
  verified.client_auth = ClientAuth::kRequireAndVerifyClientCert;
  verified.client_ca_file = pki_.ca_cert().string();
  auto store = TlsContextStore::New(verified, nullptr);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Both flags are needed: SSL_VERIFY_PEER alone would let a client without a certificate through.
  EXPECT_EQ(SSL_CTX_get_verify_mode((*store)->Current()->native_handle()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

// A rotation is picked up at the next look; a half-done or broken one keeps
// the last good certificate and is logged once, until the files change again.
TEST_F(TlsContextTest, FollowsTheFilesAndKeepsTheLastGoodOnes) {
  std::vector<std::string> log;
  auto created =
      TlsContextStore::New(Config(), [&log](std::string_view m) { log.emplace_back(m); });
  ASSERT_TRUE(created.has_value()) << created.error().message();
  TlsContextStore& store = **created;
  const auto first = store.Current();
  EXPECT_EQ(Subject(first), "/CN=one");
  EXPECT_EQ(store.Current(), first);  // nothing changed, nothing rebuilt

  // The certificate first, its key a moment later: in between the pair does
  // not match, so the old pair stays in use.
  Replace("server.crt", Read("two.crt"));
  EXPECT_EQ(store.Current(), first);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("cannot be loaded; keeping the previous ones: "
                                "tls_server_config.key_file: "));
  EXPECT_EQ(store.Current(), first);
  EXPECT_EQ(log.size(), 1u);  // not again for the same files

  Replace("server.key", Read("two.key"));
  const auto second = store.Current();
  EXPECT_EQ(Subject(second), "/CN=two");
  // Neither the initial load nor the refused half-rotation counts as a reload.
  EXPECT_EQ(store.reloads(), 1u);

  // Rewritten in place with garbage, then removed: still "two".
  std::ofstream(dir_ / "server.crt", std::ios::trunc) << "-----BEGIN CERTIFICATE-----\n";
  EXPECT_EQ(store.Current(), second);
  fs::remove(dir_ / "server.crt");
  EXPECT_EQ(store.Current(), second);
  // One line each for the mismatched pair, the garbage and the missing file.
  EXPECT_EQ(log.size(), 3u);
  EXPECT_THAT(log[2], HasSubstr("No such file or directory"));

  Replace("server.crt", Read("one.crt"));
  Replace("server.key", Read("one.key"));
  // Both files were replaced before this look, so the store meets a matching pair and reloads once
  // more, from 1 to 2.
  EXPECT_EQ(Subject(store.Current()), "/CN=one");
  EXPECT_EQ(store.reloads(), 2u);
}

}  // namespace
