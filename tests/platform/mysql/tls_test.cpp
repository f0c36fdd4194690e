// TLS to a MariaDB server that demands it (require_secure_transport=ON),
// with certificates made by openssl for this test.

#include "platform/mysql/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "fake_server.h"
#include "own_server.h"
#include "platform/mysql/connection.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "test_server.h"
#include "tls_pki.h"

namespace platform::mysql {
namespace {

namespace asio = boost::asio;
using platform::testing::HasError;
using platform::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::OwnServer;
using testing::RunCoroutine;
using testing::TlsPki;

// Shared by the three accounts that SetUpTestSuite creates; Account() puts it into the settings,
// so both sides agree.
constexpr const char* kPassword = "tls-test-password";
// The placeholder takes the variable's name, so one text serves both queries of LogIn.
constexpr const char* kStatus =
    "SELECT variable_value FROM information_schema.session_status WHERE variable_name = ?";

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Throws instead of returning the error, so that callers can assign the result straight to a
// settings field; GoogleTest reports the exception as a failure of the running test.
std::shared_ptr<const PemFile> Pem(const std::filesystem::path& path, PemKind kind) {
  auto file = PemFile::Make(ReadAll(path), kind);
  if (!file) throw std::runtime_error(file.error().message());
  return *file;
}

// What the server says of a session of ours.
struct SessionTls {
  std::string version;  // Ssl_version
  std::string cipher;   // Ssl_cipher
};

// One server and one folder of certificates serve all tests of the suite, as starting a server for
// each would be slow. The tests only log in and read, so they do not depend on each other's order.
// A test builds its settings with Account(), adds the CA, key pair or server name it is about, and
// passes them to LogIn().
class TlsTest : public ::testing::Test {
 protected:
  // The order matters: the certificates must exist before the server starts, as its options name
  // their files, and the server must run before Admin can create the accounts.
  static void SetUpTestSuite() {
    dir_ = new support::TempDir();
    TlsPki pki(dir_->path());
    pki.MakeCa("ca");
    // The server is never told of this CA. It serves as the wrong CA on the client's side and
    // signs the stranger's certificate.
    pki.MakeCa("other-ca");
    // No IP address in it: a login to 127.0.0.1 must name the server.
    pki.Issue("server", "ca", "DNS:localhost,DNS:db.tablerow.test");
    pki.Issue("client", "ca", "DNS:client.tablerow.test");
    // The same alternative name as the client's certificate, so only the signing CA sets the two
    // apart.
    pki.Issue("stranger", "other-ca", "DNS:client.tablerow.test");
    server_ = new OwnServer(
        {"--ssl-ca=" + pki.Path("ca.crt").string(), "--ssl-cert=" + pki.Path("server.crt").string(),
         "--ssl-key=" + pki.Path("server.key").string(), "--require-secure-transport=ON"});
    // REQUIRE SSL accepts any encrypted session, while REQUIRE X509 also wants a client
    // certificate that the server can verify. The third account logs in through another
    // authentication plugin, to show that this works over TLS too.
    server_->Admin(fmt::format(
        "CREATE USER 'tls_ssl'@'%' IDENTIFIED BY '{0}' REQUIRE SSL;"
        "CREATE USER 'tls_x509'@'%' IDENTIFIED BY '{0}' REQUIRE X509;"
        "CREATE USER 'tls_ed25519'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('{0}') REQUIRE SSL;",
        kPassword));
  }
  static void TearDownTestSuite() {
    // The server goes first, since it was started with files from the folder.
    delete server_;
    delete dir_;
  }

  static std::filesystem::path File(const std::string& name) { return dir_->path() / name; }

  // Sets no CA, client certificate or server name; the tests add those. It reads the port from
  // server_, so it can be called only once the suite is set up.
  static Settings Account(const std::string& user, TlsMode mode, const std::string& host) {
    Settings settings;
    settings.host = host;
    settings.port = server_->port();
    settings.user = user;
    settings.password = kPassword;
    settings.tls.mode = mode;
    return settings;
  }

  // Logs in and asks the server for the session's TLS.
  static Result<SessionTls> LogIn(const Settings& settings) {
    // The lambda may capture the settings by reference, as RunCoroutine returns only after the
    // coroutine has ended.
    return RunCoroutine([&](asio::any_io_executor executor) -> asio::awaitable<Result<SessionTls>> {
      auto connection = co_await Connection::Open(executor, settings);
      if (!connection) co_return Fail(connection.error());
      SessionTls tls;
      // Each variable name is paired with the field that its value goes to.
      for (auto [name, value] :
           {std::pair{"Ssl_version", &tls.version}, std::pair{"Ssl_cipher", &tls.cipher}}) {
        auto rows = co_await (*connection)->QueryTextColumn(kStatus, name);
        if (!rows) co_return Fail(rows.error());
        // A missing row or a NULL leaves the field empty, and an empty version or cipher then
        // fails the checks of a test that expects TLS.
        if (rows->values.size() == 1 && rows->values[0]) *value = *rows->values[0];
      }
      co_await (*connection)->Close();
      co_return tls;
    });
  }

  // Pointers, so that folder and server live from suite set-up to tear-down and not until the
  // static objects of the program are destroyed.
  static inline support::TempDir* dir_ = nullptr;
  static inline OwnServer* server_ = nullptr;
};

TEST_F(TlsTest, EachModeLogsInWhereItsChecksPassAndFailsWhereTheyDoNot) {
  struct Case {
    const char* name;
    const char* user;
    TlsMode mode;
    const char* host;
    const char* ca;                    // file name; nullptr: none
    const char* cert;                  // client certificate and key; nullptr: none
    // When set, a part of the error text that the login must fail with.
    std::optional<const char*> error;  // nullopt: logs in over TLS
  };
  // The cases climb through the modes. Required encrypts but checks no certificate, so even a
  // wrong CA logs in. Verify_ca checks the chain but not the name, so the loopback address passes
  // with ca.crt. Verify_identity checks both, so the same address fails and localhost passes. The
  // X509 cases turn to the server's check of the client: no certificate ends in a denied login,
  // one from a CA it does not know in a lost connection.
  const Case cases[] = {
      {"plain, to an account that requires TLS", "tls_ssl", TlsMode::kDisabled, "127.0.0.1",
       nullptr, nullptr, "Access denied"},
      {"required, no CA", "tls_ssl", TlsMode::kRequired, "127.0.0.1", nullptr, nullptr,
       std::nullopt},
      {"required ignores a wrong CA", "tls_ssl", TlsMode::kRequired, "127.0.0.1", "other-ca.crt",
       nullptr, std::nullopt},
      {"verify_ca, the server's CA", "tls_ssl", TlsMode::kVerifyCa, "127.0.0.1", "ca.crt", nullptr,
       std::nullopt},
      {"verify_ca, a wrong CA", "tls_ssl", TlsMode::kVerifyCa, "127.0.0.1", "other-ca.crt", nullptr,
       "Error 2026: TLS/SSL error: self-signed certificate in certificate chain"},
      {"verify_identity, the name in the certificate", "tls_ssl", TlsMode::kVerifyIdentity,
       "localhost", "ca.crt", nullptr, std::nullopt},
      {"verify_identity, an address not in it", "tls_ssl", TlsMode::kVerifyIdentity, "127.0.0.1",
       "ca.crt", nullptr, "Error 2026: TLS/SSL error: Validation of SSL server certificate failed"},
      {"verify_identity, a wrong CA", "tls_ssl", TlsMode::kVerifyIdentity, "localhost",
       "other-ca.crt", nullptr, "Error 2026"},
      {"X509 account with its certificate", "tls_x509", TlsMode::kVerifyIdentity, "localhost",
       "ca.crt", "client", std::nullopt},
      {"X509 account without a certificate", "tls_x509", TlsMode::kVerifyCa, "127.0.0.1", "ca.crt",
       nullptr, "Access denied"},
      {"X509 account with a certificate of another CA", "tls_x509", TlsMode::kVerifyCa, "127.0.0.1",
       "ca.crt", "stranger", "Lost connection"},
      {"ed25519 account over TLS", "tls_ed25519", TlsMode::kVerifyCa, "127.0.0.1", "ca.crt",
       nullptr, std::nullopt},
      {"the plain account, refused plain (require_secure_transport)", "", TlsMode::kDisabled,
       "127.0.0.1", nullptr, nullptr, "Access denied"},
      {"the plain account over TLS", "", TlsMode::kRequired, "127.0.0.1", nullptr, nullptr,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = Account(c.user, c.mode, c.host);
    // An empty user stands for the server's own account, whose name and password replace the ones
    // Account() filled in.
    if (*c.user == '\0') {
      settings.user = server_->user();
      settings.password = server_->password();
    }
    if (c.ca != nullptr) settings.tls.ca = Pem(File(c.ca), PemKind::kCertificates);
    // One base name gives both files: "client" becomes client.crt and client.key.
    if (c.cert != nullptr) {
      settings.tls.cert = Pem(File(std::string(c.cert) + ".crt"), PemKind::kCertificates);
      settings.tls.key = Pem(File(std::string(c.cert) + ".key"), PemKind::kPrivateKey);
    }
    auto session = LogIn(settings);
    if (c.error) {
      EXPECT_THAT(session, HasError(HasSubstr(*c.error)));
      continue;
    }
    // Stops the whole test, not just this case, because the lines below dereference the session.
    ASSERT_TRUE(session.has_value()) << session.error().message();
    // The server's own view of our session: TLS 1.2 at the least, a cipher.
    EXPECT_THAT(session->version, MatchesRegex("TLSv1\\.[23]"));
    EXPECT_FALSE(session->cipher.empty());
  }
}

TEST_F(TlsTest, VerifyIdentityChecksTheServerNameInsteadOfTheHost) {
  // The certificate names localhost and db.tablerow.test, no address.
  const struct {
    // Where to connect; the name below is what the certificate is compared with.
    const char* host;
    const char* server_name;
    std::optional<const char*> error;  // nullopt: logs in
  } cases[] = {
      {"127.0.0.1", "db.tablerow.test", std::nullopt},
      {"127.0.0.1", "localhost", std::nullopt},
      {"127.0.0.1", "elsewhere.tablerow.test",
       "Error 2026: TLS/SSL error: Validation of SSL server certificate failed"},
      // The name wins over a host that the certificate holds.
      {"localhost", "elsewhere.tablerow.test",
       "Error 2026: TLS/SSL error: Validation of SSL server certificate failed"},
      {"localhost", "127.0.0.1",
       "Error 2026: TLS/SSL error: Validation of SSL server certificate failed"},
      {"", "db.tablerow.test", std::nullopt},
  };
  // CA and account are right in each case, so the server name alone decides. The loopback address
  // as a name fails even when the host is localhost, as the certificate holds no address; with an
  // empty host, a name from the certificate still passes.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} as {}", c.host, c.server_name));
    Settings settings = Account("tls_ssl", TlsMode::kVerifyIdentity, c.host);
    settings.tls.ca = Pem(File("ca.crt"), PemKind::kCertificates);
    settings.tls.server_name = c.server_name;
    auto session = LogIn(settings);
    if (c.error) {
      EXPECT_THAT(session, HasError(HasSubstr(*c.error)));
    } else {
      EXPECT_TRUE(session.has_value()) << session.error().message();
    }
  }

  // The name is checked before the account is: with a wrong password too,
  // the login fails on the certificate.
  Settings settings = Account("tls_ssl", TlsMode::kVerifyIdentity, "127.0.0.1");
  // Stays wrong for both logins that follow; only the server name changes between them.
  settings.password = "not-the-password";
  settings.tls.ca = Pem(File("ca.crt"), PemKind::kCertificates);
  settings.tls.server_name = "elsewhere.tablerow.test";
  EXPECT_THAT(LogIn(settings), HasError(HasSubstr("Validation of SSL server certificate failed")));
  // With a name that the certificate holds, the login gets as far as the password and fails there.
  // This shows that the error before it came from the earlier step.
  settings.tls.server_name = "db.tablerow.test";
  EXPECT_THAT(LogIn(settings), HasError(HasSubstr("Access denied")));
}

// How often a 10 ms timer fired on the one io thread while `body` ran there.
template <class Body>
std::pair<int, Result<int64_t>> TicksDuring(Body body) {
  // A single thread runs this context, so the timer and the body take turns, and ticks and done
  // need no lock. A body that blocked the thread would keep the timer from firing and leave the
  // count low.
  asio::io_context io;
  int ticks = 0;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        // The flag is read only between waits, so the timer fires once more after the body has
        // ended. Without it the loop would go on and io.run() would never return.
        while (!done) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Result<int64_t>> {
        auto result = co_await body(io.get_executor());
        done = true;
        co_return result;
      },
      asio::use_future);
  // Returns when both coroutines have ended, so the count is final and the future is ready.
  io.run();
  return {ticks, future.get()};
}

TEST_F(TlsTest, NeitherTheHandshakeNorLaterExchangesHoldTheIoThread) {
  // A server that never answers the TLS handshake: the login ends at its
  // timeout, and the io thread ran on all the while.
  testing::FakeServer stalled(testing::FakeServer::Script::kStallsTls);
  Settings settings = Account("tls_ssl", TlsMode::kRequired, "127.0.0.1");
  // Replaces the real server's port with that of the fake one; the account does not matter, as the
  // login never gets that far.
  settings.port = stalled.port();
  settings.connect_timeout = std::chrono::milliseconds(500);
  auto [login_ticks, login] =
      TicksDuring([&](asio::any_io_executor executor) -> asio::awaitable<Result<int64_t>> {
        auto connection = co_await Connection::Open(executor, settings);
        if (!connection) co_return Fail(connection.error());
        co_return 0;
      });
  EXPECT_THAT(login, HasError(HasSubstr("timed out after 500ms")));
  // 500 ms at 10 ms a tick make 50 ticks at best. Asking for half leaves room for a slow machine,
  // while a blocked thread would give hardly any.
  EXPECT_GE(login_ticks, 25);

  // A query over TLS that takes a second waits on the io_context too.
  auto [query_ticks, query] =
      TicksDuring([&](asio::any_io_executor executor) -> asio::awaitable<Result<int64_t>> {
        auto connection = co_await Connection::Open(
            executor, Account("tls_ssl", TlsMode::kRequired, "127.0.0.1"));
        if (!connection) co_return Fail(connection.error());
        // SLEEP returns 0 when it runs its full time, so the sum is 7 and shows that the result
        // came through after the wait.
        auto value = co_await (*connection)->QueryInt64("SELECT SLEEP(1) + 7");
        co_await (*connection)->Close();
        co_return value;
      });
  EXPECT_THAT(query, IsOkAndHolds(7));
  // A second holds at most 100 ticks of 10 ms, and again half are asked for.
  EXPECT_GE(query_ticks, 50);
}

TEST_F(TlsTest, TheSystemStoreDoesNotTrustATestCa) {
  // This mode leaves the host name out of it, so a failure can come only from the chain.
  Settings settings = Account("tls_ssl", TlsMode::kVerifyCa, "127.0.0.1");
  settings.tls.ca = Pem(SystemCaFile(), PemKind::kCertificates);
  EXPECT_THAT(LogIn(settings), HasError(HasSubstr("Error 2026")));
  // Nor does its folder of hashed names, where the system has one.
  if (auto folder = SystemCaDirectory()) {
    // Drops the file set above, so that the folder alone is tried.
    settings.tls.ca = nullptr;
    settings.tls.ca_directory = *folder;
    EXPECT_THAT(LogIn(settings), HasError(HasSubstr("Error 2026")));
  }
}

TEST_F(TlsTest, AFolderOfHashedCasVerifiesAsAFileOfThemDoes) {
  // The server's CA among others in one folder, under the names openssl
  // rehash gives them; another folder with only the other CA.
  support::TempDir trusted, other;
  // Copies, because openssl rehash adds its hashed links to the folder it is given, and the
  // suite's own folder should stay as it is for the other tests.
  std::filesystem::copy_file(File("other-ca.crt"), trusted.path() / "other.pem");
  std::filesystem::copy_file(File("ca.crt"), trusted.path() / "ca.pem");
  std::filesystem::copy_file(File("other-ca.crt"), other.path() / "other.pem");
  for (const auto* dir : {&trusted, &other}) {
    // OpenSSL finds a CA in a folder by a file name made from the hash of its subject, so the .pem
    // names alone would not be found.
    ASSERT_EQ(
        std::system(("openssl rehash '" + dir->path().string() + "' >/dev/null 2>&1").c_str()), 0);
  }
  // Trust from a folder does not replace the name check: the trusted folder still fails for the
  // loopback address under verify_identity. The last case puts the folder without the server's CA
  // first, so the search must go on to the second one.
  const struct {
    TlsMode mode;
    const char* host;
    std::string folders;
    std::optional<const char*> error;  // nullopt: logs in
  } cases[] = {
      {TlsMode::kVerifyCa, "127.0.0.1", trusted.path().string(), std::nullopt},
      {TlsMode::kVerifyIdentity, "localhost", trusted.path().string(), std::nullopt},
      {TlsMode::kVerifyIdentity, "127.0.0.1", trusted.path().string(),
       "Validation of SSL server certificate failed"},
      {TlsMode::kVerifyCa, "127.0.0.1", other.path().string(), "Error 2026"},
      {TlsMode::kVerifyCa, "127.0.0.1", other.path().string() + ":" + trusted.path().string(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folders);
    Settings settings = Account("tls_ssl", c.mode, c.host);
    // No CA file is set, so the folders are the only source of trust here.
    settings.tls.ca_directory = c.folders;
    auto session = LogIn(settings);
    if (c.error) {
      EXPECT_THAT(session, HasError(HasSubstr(*c.error)));
    } else {
      EXPECT_TRUE(session.has_value()) << session.error().message();
    }
  }
}

}  // namespace
}  // namespace platform::mysql
