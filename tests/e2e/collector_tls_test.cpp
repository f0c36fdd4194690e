// The built exporter against a MariaDB server that demands TLS
// (require_secure_transport, accounts REQUIRE SSL and REQUIRE X509), with
// certificates made by openssl for the test.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "e2e/service_harness.h"
#include "exporter/options.h"
#include "platform/mysql/own_server.h"
#include "platform/mysql/tls_pki.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using platform::mysql::testing::OwnServer;
using platform::mysql::testing::TlsPki;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Shared by both database accounts and the settings file, so that a refused login comes from the
// TLS requirements and not from a wrong password.
constexpr const char* kPassword = "tls-e2e-password";

// The series every successful scrape must give, exactly.
const std::set<std::string> kSeries = {
    "tablerow_tablerow{table=\"empty\"} 0",
    "tablerow_tablerow{table=\"order lines\"} 1",
    "tablerow_tablerow{table=\"orders\"} 3",
};

// What Parse takes from one metrics page. An absent up line leaves the optional empty, which
// matches neither "0" nor "1".
struct Scraped {
  std::optional<std::string> up;  // the value of tablerow_mysql_up
  std::set<std::string> series;   // the tablerow_tablerow lines
};

Scraped Parse(const std::string& body) {
  Scraped s;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    // The literal's size includes its NUL, 18 in all, so substr also skips the space:
    // "tablerow_mysql_up 0" gives "0". Comment lines of the page start with "#" and match neither
    // prefix.
    if (line.starts_with("tablerow_mysql_up ")) s.up = line.substr(sizeof "tablerow_mysql_up");
    if (line.starts_with("tablerow_tablerow{")) s.series.insert(line);
  }
  return s;
}

// The certificates and the server are made once and shared by the tests of the suite, while the
// settings file is moved aside and restored around each test. Tests must therefore leave the
// shared tables and accounts as they found them.
class CollectorTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new e2e::TempDir();
    TlsPki pki(dir_->path());
    pki.MakeCa("ca");
    // A second authority that the server is not told about. It serves as the wrong CA for the
    // exporter and as the issuer of the stranger's certificate.
    pki.MakeCa("other-ca");
    // No address in it: a login to 127.0.0.1 that checks the name must be
    // told the server's name.
    pki.Issue("server", "ca", "DNS:localhost,DNS:db.tablerow.test");
    pki.Issue("client", "ca", "DNS:client.tablerow.test");
    // Carries the same name as the client's certificate, so the issuer is what tells the two
    // apart.
    pki.Issue("stranger", "other-ca", "DNS:client.tablerow.test");
    // The performance schema is switched on because the encryption test reads each session's
    // cipher and protocol version from it.
    server_ = new OwnServer({"--ssl-ca=" + pki.Path("ca.crt").string(),
                             "--ssl-cert=" + pki.Path("server.crt").string(),
                             "--ssl-key=" + pki.Path("server.key").string(),
                             "--require-secure-transport=ON", "--performance-schema=ON"});
    // REQUIRE SSL is content with an encrypted connection, while REQUIRE X509 also wants a valid
    // client certificate. Having one account of each kind lets the cases tell the two demands
    // apart.
    server_->Admin(fmt::format(
        "CREATE DATABASE shop; CREATE TABLE shop.orders (id INT);"
        "INSERT INTO shop.orders VALUES (1), (2), (3);"
        "CREATE TABLE shop.`order lines` (id INT); INSERT INTO shop.`order lines` VALUES (1);"
        "CREATE TABLE shop.empty (id INT); CREATE VIEW shop.recent AS SELECT * FROM shop.orders;"
        "CREATE USER 'tls_ssl'@'%' IDENTIFIED BY '{0}' REQUIRE SSL;"
        "CREATE USER 'tls_x509'@'%' IDENTIFIED BY '{0}' REQUIRE X509;"
        "GRANT SELECT ON shop.* TO 'tls_ssl'@'%'; GRANT SELECT ON shop.* TO 'tls_x509'@'%';",
        kPassword));
  }
  static void TearDownTestSuite() {
    // The server goes first, because its certificate and key files lie in the folder.
    delete server_;
    delete dir_;
  }

  void SetUp() override {
    fs::create_directories(settings_.parent_path());
    if (fs::exists(settings_)) fs::rename(settings_, backup_);
  }
  void TearDown() override {
    fs::remove(settings_);
    if (fs::exists(backup_)) fs::rename(backup_, settings_);
  }

  static std::string File(const std::string& name) { return (dir_->path() / name).string(); }

  // The database keys for `user` at `host`, then `tls` (more keys).
  void WriteSettings(const std::string& user, const std::string& host, const std::string& tls) {
    // Truncating replaces the whole file, so no key of an earlier case survives. The stream closes
    // at the end of the statement, before any scrape can read it.
    std::ofstream(settings_, std::ios::trunc) << fmt::format(
        "db_host: {}\ndb_port: {}\ndb_username: {}\ndb_password: {}\n"
        "db_name: shop\n{}",
        host, server_->port(), user, kPassword, tls);
  }

  // One scrape, with what the process wrote on standard output and standard
  // error meanwhile (the collector's lines may trail the reply a little).
  struct Outcome {
    Scraped scraped;
    std::string out, err;
  };
  Outcome Scrape(e2e::Service& service, const std::string& expect_line) {
    // Both streams keep growing over the life of the service, so their lengths are noted before
    // the request and the earlier cases' output is cut off below.
    const size_t out_before = service.process().Stdout().size();
    const size_t err_before = service.process().Stderr().size();
    const e2e::CurlResult reply = e2e::Curl({service.Url("/metrics")});
    Outcome o;
    o.scraped = Parse(reply.reply.body);
    (void)support::WaitFor(
        [&] {
          o.out = service.process().Stdout().substr(out_before);
          o.err = service.process().Stderr().substr(err_before);
          // Both streams are searched, as the caller checks afterwards which one held the line.
          // With nothing expected, the first poll ends the wait.
          return expect_line.empty() || (o.out + o.err).find(expect_line) != std::string::npos;
        },
        std::chrono::seconds(5));
    return o;
  }

  // Created in SetUpTestSuite and freed in TearDownTestSuite. Plain pointers because static setup
  // has no fixture object to own them.
  static inline e2e::TempDir* dir_ = nullptr;
  static inline OwnServer* server_ = nullptr;
  const fs::path settings_ = exporter::kDefaultConfigFile;
  const std::string backup_ = settings_.string() + ".saved-by-test";
};

TEST_F(CollectorTlsTest, EachModeCountsExactlyOrReportsWhyNot) {
  // One settings file and its expected result. The error may hold "{port}" where the server's port
  // belongs, since that is known only at run time.
  struct Case {
    const char* name;
    const char* user;
    const char* host;
    std::string tls;              // the TLS keys
    std::string error;            // empty: every table counted, up 1
    bool settings_error = false;  // the error is a settings error (standard output)
  };
  const std::string ca = File("ca.crt"), other_ca = File("other-ca.crt");
  // The client's certificate and key as settings lines, appended to a case's own TLS keys.
  const std::string x509 = fmt::format("db_tls_cert_file: {}\ndb_tls_key_file: {}\n",
                                       File("client.crt"), File("client.key"));
  // Successful modes come first, then failures while connecting or logging in, then settings that
  // are refused before a connection. Most failing cases differ from a working one by a single key,
  // file or account, so the expected message points at that difference.
  const Case cases[] = {
      {"required", "tls_ssl", "127.0.0.1", "db_tls_mode: required\n", ""},
      {"verify_ca", "tls_ssl", "127.0.0.1", "db_tls_mode: verify_ca\ndb_tls_ca_file: " + ca + "\n",
       ""},
      {"verify_identity, the name in the certificate", "tls_ssl", "localhost",
       "db_tls_mode: verify_identity\ndb_tls_ca_file: " + ca + "\n", ""},
      {"X509 account with its certificate", "tls_x509", "127.0.0.1",
       "db_tls_mode: verify_identity\ndb_tls_server_name: db.tablerow.test\ndb_tls_ca_file: " + ca +
           "\n" + x509,
       ""},
      {"verify_identity, an address and the server's name", "tls_ssl", "127.0.0.1",
       "db_tls_mode: verify_identity\ndb_tls_server_name: db.tablerow.test\ndb_tls_ca_file: " + ca +
           "\n",
       ""},
      {"verify_identity, an address without the server's name", "tls_ssl", "127.0.0.1",
       "db_tls_mode: verify_identity\ndb_tls_ca_file: " + ca + "\n",
       "Error pinging MySQL: connect to 127.0.0.1:{port}: Error 2026: TLS/SSL error: Validation of "
       "SSL server certificate failed"},
      {"verify_identity, a server name not in the certificate", "tls_ssl", "localhost",
       "db_tls_mode: verify_identity\ndb_tls_server_name: elsewhere.tablerow.test\n"
       "db_tls_ca_file: " +
           ca + "\n",
       "Error pinging MySQL: connect to localhost:{port}: Error 2026: TLS/SSL error: Validation of "
       "SSL server certificate failed"},
      {"no TLS keys: plain, as without them", "tls_ssl", "127.0.0.1", "",
       "Error pinging MySQL: connect to 127.0.0.1:{port}: Error 1045: Access denied"},
      {"verify_ca, a wrong CA", "tls_ssl", "127.0.0.1",
       "db_tls_mode: verify_ca\ndb_tls_ca_file: " + other_ca + "\n",
       "Error pinging MySQL: connect to 127.0.0.1:{port}: Error 2026: TLS/SSL error: self-signed "
       "certificate in certificate chain"},
      {"verify_identity, the system's store", "tls_ssl", "localhost",
       "db_tls_mode: verify_identity\n",
       "Error pinging MySQL: connect to localhost:{port}: Error 2026"},
      {"X509 account without a certificate", "tls_x509", "127.0.0.1", "db_tls_mode: required\n",
       "Error pinging MySQL: connect to 127.0.0.1:{port}: Error 1045: Access denied"},
      {"X509 account with a certificate of another CA", "tls_x509", "127.0.0.1",
       fmt::format("db_tls_mode: required\ndb_tls_cert_file: {}\ndb_tls_key_file: {}\n",
                   File("stranger.crt"), File("stranger.key")),
       "Error pinging MySQL: connect to 127.0.0.1:{port}: Error 2013: Lost connection"},
      {"an unknown mode", "tls_ssl", "127.0.0.1", "db_tls_mode: VERIFY_CA\n",
       "Error loading config: invalid db_tls_mode: unknown mode \"VERIFY_CA\": one of disabled, "
       "required, verify_ca, verify_identity is allowed\n",
       true},
      {"a CA file that is not there", "tls_ssl", "127.0.0.1",
       "db_tls_mode: verify_ca\ndb_tls_ca_file: " + File("missing.crt") + "\n",
       "Error loading config: failed to read db_tls_ca_file: open " + File("missing.crt") + ": ",
       true},
      {"a key as the CA file", "tls_ssl", "127.0.0.1",
       "db_tls_mode: verify_ca\ndb_tls_ca_file: " + File("ca.key") + "\n",
       "Error loading config: invalid db_tls_ca_file " + File("ca.key") +
           ": holds no PEM certificate\n",
       true},
      {"a key of another certificate", "tls_x509", "127.0.0.1",
       fmt::format("db_tls_mode: required\ndb_tls_cert_file: {}\ndb_tls_key_file: {}\n",
                   File("client.crt"), File("stranger.key")),
       "Error loading config: invalid db_tls_key_file " + File("stranger.key") +
           ": the private key does not belong to the certificate\n",
       true},
      {"a certificate without its key", "tls_x509", "127.0.0.1",
       "db_tls_mode: required\ndb_tls_cert_file: " + File("client.crt") + "\n",
       "Error loading config: db_tls_cert_file and db_tls_key_file go together: set both or "
       "neither\n",
       true},
      {"a CA file with TLS left off", "tls_ssl", "127.0.0.1", "db_tls_ca_file: " + ca + "\n",
       "Error loading config: db_tls_ca_file is set but TLS is disabled: set db_tls_mode as well\n",
       true},
      {"a server name with a mode that checks no name", "tls_ssl", "127.0.0.1",
       "db_tls_mode: verify_ca\ndb_tls_server_name: db.tablerow.test\ndb_tls_ca_file: " + ca + "\n",
       "Error loading config: db_tls_server_name is set but db_tls_mode is verify_ca: only "
       "verify_identity checks the name\n",
       true},
      {"a server name with a port", "tls_ssl", "127.0.0.1",
       "db_tls_mode: verify_identity\ndb_tls_server_name: db.tablerow.test:3306\n",
       "Error loading config: invalid db_tls_server_name: \"db.tablerow.test:3306\" is not a host "
       "name: only letters, digits, hyphens and dots are allowed\n",
       true},
      {"a server name with a NUL byte", "tls_ssl", "127.0.0.1",
       "db_tls_mode: verify_identity\ndb_tls_server_name: \"db.tablerow.test\\0.evil\"\n",
       "Error loading config: invalid db_tls_server_name: the value holds a NUL byte\n", true},
  };
  e2e::Service service;
  ASSERT_TRUE(service.WaitReady());
  const std::string port = std::to_string(server_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.user, c.host, c.tls);
    // Copied because the table is const and the placeholder must be filled in.
    std::string error = c.error;
    if (const size_t at = error.find("{port}"); at != std::string::npos) {
      error.replace(at, 6, port);
    }
    const Outcome o = Scrape(service, error);
    // Tests the case's own text: empty means the scrape must succeed, with exact counts and silent
    // streams.
    if (c.error.empty()) {
      EXPECT_EQ(o.scraped.up, "1") << o.err << o.out;
      EXPECT_EQ(o.scraped.series, kSeries);
      EXPECT_EQ(o.out + o.err, "");
      continue;
    }
    EXPECT_EQ(o.scraped.up, "0");
    // A failed scrape must give no table series at all, rather than zeros that would look like
    // empty tables.
    EXPECT_TRUE(o.scraped.series.empty());
    EXPECT_THAT(c.settings_error ? o.out : o.err, HasSubstr(error));
  }

  // The files are read at every scrape: a CA file rotated in place is in
  // force at the next one.
  fs::copy_file(File("other-ca.crt"), File("rotated.crt"), fs::copy_options::overwrite_existing);
  // The path in the settings stays the same for both scrapes below, so only the file's content can
  // change the result.
  WriteSettings("tls_ssl", "127.0.0.1",
                "db_tls_mode: verify_ca\ndb_tls_ca_file: " + File("rotated.crt") + "\n");
  // The server's certificate comes from "ca", so checking it against the other authority must fail
  // first. Without this step the later success would not prove that the file was read again.
  EXPECT_EQ(Scrape(service, "Error 2026").scraped.up, "0");
  // Overwriting must be allowed, as the target exists from the first copy.
  fs::copy_file(File("ca.crt"), File("rotated.crt"), fs::copy_options::overwrite_existing);
  const Outcome rotated = Scrape(service, "");
  EXPECT_EQ(rotated.scraped.up, "1") << rotated.err;
  EXPECT_EQ(rotated.scraped.series, kSeries);
}

// A client session of the administrator that holds a table locked.
class TableLock {
 public:
  // Starts a command-line client in a child process. Table locks belong to their session, so LOCK
  // TABLES and the long SLEEP run in one session, which keeps the lock until it is killed or the
  // 120 seconds are over. The constructor does not wait for the lock; Session does.
  TableLock(const OwnServer& server, const std::string& table) : server_(server) {
    // Built before the fork, so that the child has nothing left to do but exec. The text
    // 'tls-lock' marks the statement for the search in Session.
    const std::string command = fmt::format(
        "mariadb --no-defaults --protocol=socket -S '{}' -u \"$(id -un)\" -e \"LOCK TABLES {} "
        "WRITE; SELECT 'tls-lock', SLEEP(120)\" >/dev/null 2>&1",
        server.socket(), table);
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit leaves without running the exit handlers or flushing the
      // stream buffers copied from the test process.
      _exit(127);
    }
  }
  ~TableLock() { Release(); }
  // A copy would kill the session and wait for the child a second time.
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  // Returns the id of the session holding the lock, or an empty string after 10 seconds without
  // one. The marked SELECT runs only after LOCK TABLES has succeeded, so an id also means that the
  // lock is held.
  std::string Session() const {
    std::string id;
    (void)support::WaitFor(
        [&] {
          // This query contains the search words itself and would find its own session; the
          // condition on 'processlist' excludes it.
          id = server_.Admin(
              "SELECT id FROM information_schema.processlist WHERE info LIKE "
              "'%tls-lock%SLEEP%' AND info NOT LIKE '%processlist%'");
          return !id.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    return id;
  }
  // Can be called more than once: pid_ becomes -1 after the first time, so the destructor does
  // nothing after an explicit call. A failed fork leaves -1 as well.
  void Release() {
    if (pid_ <= 0) return;
    // Killing the session makes the client exit. Without it, waitpid would last until the SLEEP is
    // over.
    if (const std::string id = Session(); !id.empty()) server_.Admin("KILL " + id);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Only a reference, so the server must outlive the lock.
  const OwnServer& server_;
  pid_t pid_ = -1;
};

TEST_F(CollectorTlsTest, TheServerSeesEverySessionOfOursEncrypted) {
  WriteSettings("tls_ssl", "127.0.0.1",
                "db_tls_mode: verify_ca\ndb_tls_ca_file: " + File("ca.crt") + "\n");
  e2e::Service service;
  ASSERT_TRUE(service.WaitReady());

  // A count held by a lock keeps the scrape's sessions at the server while
  // it looks at them.
  TableLock lock(*server_, "shop.orders");
  // Makes sure the lock is in place before the scrape starts; otherwise the count could finish
  // before anyone looked at its session.
  ASSERT_FALSE(lock.Session().empty());
  // Runs on its own thread because the scrape cannot finish while the lock is held, and this
  // thread has to query the server meanwhile.
  auto pending = std::async(std::launch::async, [&] { return Scrape(service, ""); });
  ASSERT_TRUE(support::WaitFor(
      [&] {
        // Waits until the count of the locked table shows up, which proves that the exporter's
        // session is logged in and held. The text must equal the exporter's query exactly,
        // backquotes included.
        return server_->Admin(
                   "SELECT COUNT(*) FROM information_schema.processlist WHERE user = "
                   "'tls_ssl' AND info = 'SELECT COUNT(*) FROM `orders`'") == "1";
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50)));
  // The status table has one row per thread and variable, so it is joined twice to put cipher and
  // version on one line, for example "TLS_AES_256_GCM_SHA384", a tab and "TLSv1.3".
  const std::string sessions = server_->Admin(
      "SELECT c.variable_value, v.variable_value FROM performance_schema.threads t "
      "JOIN performance_schema.status_by_thread c ON c.thread_id = t.thread_id AND "
      "c.variable_name = 'Ssl_cipher' JOIN performance_schema.status_by_thread v ON "
      "v.thread_id = t.thread_id AND v.variable_name = 'Ssl_version' "
      "WHERE t.processlist_user = 'tls_ssl'");
  // With no rows the loop below would check nothing and pass.
  ASSERT_FALSE(sessions.empty());
  std::istringstream rows(sessions);
  for (std::string row; std::getline(rows, row);) {
    // Every session: a cipher, and TLS 1.2 at the least.
    EXPECT_THAT(row, MatchesRegex("[A-Z0-9_-]+\tTLSv1\\.[23]")) << sessions;
  }
  // Must come before get(), which waits for a scrape that the lock is holding up.
  lock.Release();
  const Outcome o = pending.get();
  // The delayed scrape must still end with full counts, so the lock held it up without spoiling
  // the result.
  EXPECT_EQ(o.scraped.up, "1") << o.err;
  EXPECT_EQ(o.scraped.series, kSeries);
}

}  // namespace
