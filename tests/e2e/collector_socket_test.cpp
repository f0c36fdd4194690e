// The built exporter over a MariaDB server's Unix socket in the test's folder,
// run as an operating-system account of its own that logs in by unix_socket
// authentication: no password anywhere.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "e2e/service_harness.h"
#include "exporter/options.h"
#include "platform/mysql/own_server.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using platform::mysql::testing::OwnServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The exact lines a good scrape must give for the tables made in SetUp. The view shop.recent has
// no line here, so a scrape that counted views would fail the comparison, and the name with a
// space shows that table names are quoted in the count query.
const std::set<std::string> kSeries = {
    "tablerow_tablerow{table=\"empty\"} 0",
    "tablerow_tablerow{table=\"order lines\"} 1",
    "tablerow_tablerow{table=\"orders\"} 3",
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CollectorSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reachable by the exporter's account: the folder, its socket, its log.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    socket_ = (dir_.path() / "db.sock").string();
    // The process id keeps the names of simultaneous runs apart: process 4321 gets trsock4321. The
    // same name serves as the operating-system account and the database account, which unix_socket
    // authentication needs to match.
    os_user_ = fmt::format("trsock{}", ::getpid());
    // Creating an account needs root. A failed assertion here ends SetUp and skips the test body,
    // but TearDown still runs.
    ASSERT_EQ(std::system(fmt::format("useradd --system --no-create-home --shell /usr/sbin/nologin "
                                      "'{}' >/dev/null 2>&1",
                                      os_user_)
                              .c_str()),
              0);
    server_.emplace(std::vector<std::string>{"--socket=" + socket_});
    // The general log goes to a table so that the test can query mysql.general_log later. It is
    // turned on last, once the tables and the account are there.
    server_->Admin(fmt::format(
        "CREATE DATABASE shop; CREATE TABLE shop.orders (id INT);"
        "INSERT INTO shop.orders VALUES (1), (2), (3);"
        "CREATE TABLE shop.`order lines` (id INT); INSERT INTO shop.`order lines` VALUES (1);"
        "CREATE TABLE shop.empty (id INT); CREATE VIEW shop.recent AS SELECT * FROM shop.orders;"
        "CREATE USER '{0}'@'localhost' IDENTIFIED VIA unix_socket;"
        "GRANT SELECT ON shop.* TO '{0}'@'localhost';"
        "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = ON;",
        os_user_));
    fs::create_directories(settings_.parent_path());
    // The settings are read from a fixed path outside the test's folder, so a file already there
    // is moved aside and TearDown puts it back.
    if (fs::exists(settings_)) fs::rename(settings_, backup_);
    // The test's folder lets other accounts read and enter but not write, so the log needs a
    // subfolder owned by the exporter's account.
    fs::create_directories(dir_.path() / "logs");
    ASSERT_EQ(
        std::system(
            fmt::format("chown '{}' '{}'", os_user_, (dir_.path() / "logs").string()).c_str()),
        0);
  }
  void TearDown() override {
    // The exporter goes before the server it connects to, and before userdel, which refuses an
    // account that still has running processes.
    exporter_.reset();
    server_.reset();
    fs::remove(settings_);
    if (fs::exists(backup_)) fs::rename(backup_, settings_);
    (void)std::system(fmt::format("userdel '{}' >/dev/null 2>&1", os_user_).c_str());
  }

  // The exporter as the test's account, with a configuration of its own.
  void StartExporter() {
    port_ = e2e::FreePort();
    const fs::path config = dir_.path() / "config.yaml";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the exporter starts.
    std::ofstream(config) << fmt::format("port: {}\nlog:\n  level: info\n  log_path: {}\n", port_,
                                         (dir_.path() / "logs" / "exporter.log").string());
    // setpriv switches user and group, drops the supplementary groups and then replaces itself
    // with the exporter, so the process watched here is the exporter itself. --regid is given the
    // account's name, which relies on useradd having made a group of that name.
    exporter_.emplace(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--reuid", os_user_, "--regid", os_user_, "--clear-groups",
                                 TABLEROW_EXPORTER_BINARY, "-c", config.string()},
        dir_.path());
    // The wait also ends when the process dies, so a failed start is reported at once with its
    // standard error instead of after 15 seconds.
    ASSERT_TRUE(support::WaitFor(
        [&] { return e2e::Get(port_, "/healthz").status == 200 || !exporter_->Running(); },
        std::chrono::seconds(15), std::chrono::milliseconds(50)));
    ASSERT_TRUE(exporter_->Running()) << exporter_->Stderr();
  }

  void WriteSettings(const std::string& yaml) const {
    std::ofstream(settings_, std::ios::trunc) << yaml;
  }

  struct Outcome {
    // Stays empty when the reply has no such line, so a missing metric equals neither "0" nor "1".
    std::optional<std::string> up;
    std::set<std::string> series;
    std::string out, err;
  };
  // One scrape; waits for `expect_line` in what the exporter writes.
  Outcome Scrape(const std::string& expect_line) {
    // The lengths are taken before the request, so that only text written from here on counts as
    // this scrape's output.
    const size_t out_before = exporter_->Stdout().size();
    const size_t err_before = exporter_->Stderr().size();
    const e2e::Reply reply = e2e::Get(port_, "/metrics");
    Outcome o;
    std::istringstream lines(reply.body);
    for (std::string line; std::getline(lines, line);) {
      // sizeof counts the terminating NUL, which stands in for the space after the name: 17
      // characters plus 1 is 18, so "tablerow_mysql_up 1" gives "1". The space in the prefix also
      // keeps out longer metric names.
      if (line.starts_with("tablerow_mysql_up ")) o.up = line.substr(sizeof "tablerow_mysql_up");
      if (line.starts_with("tablerow_tablerow{")) o.series.insert(line);
    }
    (void)support::WaitFor(
        [&] {
          o.out = exporter_->Stdout().substr(out_before);
          o.err = exporter_->Stderr().substr(err_before);
          // An empty expect_line is met at the first poll, so the output is then just what was
          // there at that moment. A line that never comes is left for the caller's checks to
          // report.
          return expect_line.empty() || (o.out + o.err).find(expect_line) != std::string::npos;
        },
        std::chrono::seconds(5));
    return o;
  }

  // Declared first and so destroyed last, after the server and the exporter that use files in it.
  e2e::TempDir dir_;
  std::string socket_, os_user_;
  std::optional<OwnServer> server_;
  std::optional<e2e::Process> exporter_;
  int port_ = 0;
  const fs::path settings_ = exporter::kDefaultConfigFile;
  // Built from settings_, so it must be declared after it.
  const std::string backup_ = settings_.string() + ".saved-by-test";
};

TEST_F(CollectorSocketTest, TheServiceAccountCountsOverTheSocketWithoutAPassword) {
  StartExporter();
  const std::string keys =
      fmt::format("db_socket: {}\ndb_username: {}\ndb_name: shop\n", socket_, os_user_);
  // Written while the exporter is already running: the test depends on the settings being read at
  // scrape time, here and for every case below.
  WriteSettings(keys);
  for (int scrape = 0; scrape < 2; ++scrape) {
    const Outcome o = Scrape("");
    EXPECT_EQ(o.up, "1") << o.err << o.out;
    EXPECT_EQ(o.series, kSeries);
    // A successful scrape must write nothing on either stream.
    EXPECT_EQ(o.out + o.err, "");
  }
  // The server saw our account log in over its socket, not TCP.
  EXPECT_EQ(server_->Admin(fmt::format(
                "SELECT COUNT(*) > 0, SUM(argument NOT LIKE '% using Socket') FROM "
                "mysql.general_log WHERE command_type = 'Connect' AND argument LIKE '{}@%'",
                os_user_)),
            "1\t0");
  // No password in any file the exporter reads.
  for (const fs::path& file : {settings_, dir_.path() / "config.yaml"}) {
    EXPECT_THAT(ReadAll(file), Not(HasSubstr("password"))) << file;
  }

  struct Case {
    const char* name;
    std::string yaml;
    std::string error;
    // Chooses the stream to check: settings errors are expected on standard output, connection
    // errors on standard error.
    bool settings_error;
  };
  const Case cases[] = {
      {"with db_host", keys + "db_host: localhost\n",
       "Error loading config: db_socket is set with db_host or db_port: set either the socket or "
       "the host and port\n",
       true},
      {"with db_port", keys + "db_port: 3306\n",
       "Error loading config: db_socket is set with db_host or db_port", true},
      {"a relative path",
       fmt::format("db_socket: db.sock\ndb_username: {}\ndb_name: shop\n", os_user_),
       "Error loading config: invalid db_socket \"db.sock\": must be an absolute path\n", true},
      {"with TLS", keys + "db_tls_mode: required\n",
       "Error loading config: db_tls_mode is set with db_socket: TLS is for TCP connections\n",
       true},
      {"no socket there",
       fmt::format("db_socket: {}/none.sock\ndb_username: {}\ndb_name: shop\n",
                   dir_.path().string(), os_user_),
       fmt::format("Error pinging MySQL: connect to {}/none.sock: Error 2002: ",
                   dir_.path().string()),
       false},
      {"another account's name",
       fmt::format("db_socket: {}\ndb_username: root\ndb_name: shop\n", socket_),
       "Error pinging MySQL: connect to " + socket_ + ": Error 1698: Access denied", false},
  };
  // One exporter serves all the cases, so each also shows that the failure before it did not stop
  // the process from answering.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.yaml);
    const Outcome o = Scrape(c.error);
    EXPECT_EQ(o.up, "0");
    EXPECT_TRUE(o.series.empty());
    EXPECT_THAT(c.settings_error ? o.out : o.err, HasSubstr(c.error));
  }
}

}  // namespace
