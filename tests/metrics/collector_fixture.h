#pragma once

// The row-count collector against the private MariaDB server: each test gets
// its own schema and account and a settings file of its own, and scrapes
// through a metric registry, as the metrics endpoint does. Tests of the built
// binary write the fixed settings file instead, which the binary always reads
// (the file's previous content is put back afterwards).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture_fd.h"
#include "exporter/options.h"
#include "metrics/count_key.h"
#include "metrics/count_worker.h"
#include "metrics/tablerow_exporter.h"
#include "platform/exposition/registry.h"
#include "platform/mysql/test_server.h"
#include "support/wait_for.h"

namespace metrics_test {

namespace fs = std::filesystem;
using platform::mysql::testing::Env;

// What one gathering gave.
struct Scrape {
  std::optional<double> up;            // tablerow_mysql_up
  std::map<std::string, double> rows;  // tablerow_tablerow by table
  std::map<std::string, double> ages;  // tablerow_count_age_seconds by table
  std::vector<std::string> families;   // every family name
  std::optional<platform::Error> gather_error;
  std::string out;  // standard output meanwhile
  std::string err;  // standard error meanwhile
};

inline Scrape ToScrape(const platform::exposition::GatherResult& gathered) {
  namespace ex = platform::exposition;
  // The value of a counter or gauge series; 0 for any other kind.
  const auto value = [](const ex::Series& series) {
    if (const auto* c = std::get_if<ex::CounterValue>(&series.value)) return c->value;
    if (const auto* g = std::get_if<ex::GaugeValue>(&series.value)) return g->value;
    return 0.0;
  };
  Scrape s;
  s.gather_error = gathered.error;
  for (const auto& family : gathered.families) {
    s.families.push_back(family.name);
    for (const auto& series : family.series) {
      if (family.name == "tablerow_mysql_up") s.up = value(series);
      std::string table = "<no table label>";
      for (const auto& label : series.labels) {
        if (label.name == "table") table = label.value;
      }
      if (family.name == "tablerow_tablerow") s.rows[table] = value(series);
      if (family.name == "tablerow_count_age_seconds") s.ages[table] = value(series);
    }
  }
  return s;
}

// A quoted identifier for the admin's SQL.
inline std::string Ident(const std::string& name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted.push_back('`');
    quoted.push_back(c);
  }
  return quoted + "`";
}

class CollectorTest : public platform::mysql::testing::ServerTest {
 protected:
  enum class SettingsFile {
    kOwn,    // a file of the test's own, under the temporary directory
    kFixed,  // the fixed path, for tests of the built binary
  };

  explicit CollectorTest(SettingsFile where = SettingsFile::kOwn)
      : where_(where), work_(boost::asio::make_work_guard(io_)) {}

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    static int serial = 0;
    db_ = UniqueName("trc_" + std::to_string(++serial));
    user_ = db_;
    password_ = "pw-" + db_;
    Admin("DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_ +
          " CHARACTER SET utf8mb4; DROP USER IF EXISTS '" + user_ + "'@'%'; CREATE USER '" + user_ +
          "'@'%' IDENTIFIED BY '" + password_ + "'; GRANT ALL ON " + db_ + ".* TO '" + user_ +
          "'@'%'; SET GLOBAL log_output = 'FILE,TABLE'; SET GLOBAL general_log = ON");
    if (where_ == SettingsFile::kOwn) {
      std::string dir = (fs::temp_directory_path() / "tablerow-collector-XXXXXX").string();
      ASSERT_NE(::mkdtemp(dir.data()), nullptr);
      own_dir_ = dir;
      settings_path_ = own_dir_ / "tablerow-exporter.yaml";
    } else {
      // The file is the test's for as long as it runs.
      settings_path_ = exporter::kDefaultConfigFile;
      fs::create_directories(settings_path_.parent_path());
      backup_ = settings_path_.string() + ".saved-by-test";
      if (fs::exists(settings_path_)) fs::rename(settings_path_, backup_);
    }
    // A collector of the test's own: nothing of another test's scrapes (a
    // stop, counts kept for reuse) reaches it.
    collector_ = metrics::NewTablerowExporter(settings_path_.string(), [this] { return Now(); });
    ASSERT_TRUE(registry_.Register(collector_).has_value());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
    if (db_.empty()) return;
    if (!own_dir_.empty()) fs::remove_all(own_dir_);
    if (where_ == SettingsFile::kFixed) {
      fs::remove(settings_path_);
      if (fs::exists(backup_)) fs::rename(backup_, settings_path_);
    }
    Admin("DROP DATABASE IF EXISTS " + db_ + "; DROP DATABASE IF EXISTS " + db_ +
          "_other; DROP USER IF EXISTS '" + user_ + "'@'%'; DROP USER IF EXISTS '" + user_ +
          "_ed'@'%'");
  }

  // The database keys for the test's account and schema, then `extra`.
  std::string DbKeys(const std::string& extra = "") const {
    return "db_host: " + Env("TABLEROW_TEST_MYSQL_HOST") +
           "\ndb_port: " + Env("TABLEROW_TEST_MYSQL_PORT") + "\ndb_username: " + user_ +
           "\ndb_password: " + password_ + "\ndb_name: " + db_ + "\n" + extra;
  }

  // The database of the test's settings, as the collector keys shared counts.
  metrics::Database Database() const {
    return {.host = Env("TABLEROW_TEST_MYSQL_HOST"),
            .port = std::stoll(Env("TABLEROW_TEST_MYSQL_PORT")),
            .user = user_,
            .schema = db_};
  }

  void WriteSettings(const std::string& yaml) const {
    std::ofstream(settings_path_, std::ios::trunc) << yaml;
  }

  std::future<platform::exposition::GatherResult> StartScrape() {
    return boost::asio::co_spawn(io_, registry_.Gather(), boost::asio::use_future);
  }

  // What the collector writes to `fd` (its standard logger's lines on
  // standard error, its settings errors on standard output) from now on.
  CaptureFd Capture(int fd) {
    return CaptureFd(fd,
                     [this] { return collector_->State().log.Flush(std::chrono::seconds(10)); });
  }

  // The collector's stop, as the process does it.
  size_t StopCollector(std::chrono::milliseconds grace) {
    return boost::asio::co_spawn(io_, collector_->Stop(grace), boost::asio::use_future).get();
  }

  // The collector's clock: the steady clock, moved on by Advance.
  metrics::SteadyTime Now() const {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skew_.load());
  }
  void Advance(std::chrono::nanoseconds by) { skew_ += by.count(); }

  // The shared counts under way of the collector.
  const metrics::Counting::Flights& CountsUnderWay() const {
    return collector_->State().counts_under_way;
  }

  // One scrape, with what it wrote on standard output and standard error.
  Scrape RunScrape() {
    CaptureFd out = Capture(STDOUT_FILENO);
    CaptureFd err = Capture(STDERR_FILENO);
    Scrape s = ToScrape(StartScrape().get());
    s.out = out.Take();
    s.err = err.Take();
    return s;
  }

  // Our account's connections at the server, waiting up to 5 s for it to
  // notice the ones just closed.
  int64_t OpenConnections(const std::string& user) {
    int64_t n = -1;
    (void)support::WaitFor(
        [&] {
          n = std::stoll(Admin(
              "SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" + user + "'"));
          return n == 0;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(100));
    return n;
  }

  // The base table of our schema that the server lists first.
  std::string FirstListedTable() {
    const std::string names =
        Admin("SELECT table_name FROM information_schema.tables WHERE table_schema = '" + db_ +
              "' AND table_type = 'BASE TABLE'");
    return names.substr(0, names.find('\n'));
  }

  // How many of our sessions run `sql` at this moment.
  int64_t SessionsRunning(const std::string& sql) {
    return std::stoll(Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" +
                            user_ + "' AND info = " + Literal(sql)));
  }

  // The server's id of our session that runs the count of `table`, once it
  // runs (waiting up to 10 s); empty if it never does.
  std::string CountingSession(const std::string& table) {
    std::string id;
    (void)support::WaitFor(
        [&] {
          id = Admin("SELECT id FROM information_schema.processlist WHERE user = '" + user_ +
                     "' AND info = " + Literal("SELECT COUNT(*) FROM `" + table + "`"));
          return !id.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    return id;
  }

  // How often the general log shows `command` (with `argument`, when given)
  // from `user`. Logins show the account in the argument
  // ("user@host on db using TCP/IP"), other commands in user_host.
  int64_t Logged(const std::string& user, const std::string& command,
                 const std::string& argument = "") {
    std::string escaped;  // for LIKE, where "_" would match any character
    for (char c : user) {
      if (c == '_') escaped += "\\\\";
      escaped.push_back(c);
    }
    std::string sql =
        "SELECT COUNT(*) FROM mysql.general_log WHERE command_type = '" + command + "'";
    if (command == "Connect") {
      sql += " AND CONVERT(argument USING utf8mb4) LIKE '" + escaped + "@% using TCP/IP'";
    } else {
      sql += " AND user_host LIKE '" + escaped + "[%'";
    }
    if (!argument.empty()) sql += " AND CONVERT(argument USING utf8mb4) = " + Literal(argument);
    return std::stoll(Admin(sql));
  }

  // A string literal for the admin's SQL.
  static std::string Literal(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
      if (c == '\'' || c == '\\') quoted.push_back(c == '\'' ? '\'' : '\\');
      quoted.push_back(c);
    }
    return quoted + "'";
  }

  // Every connection `user` opened was closed with COM_QUIT and none is left.
  // The general log is read until its logins and goodbyes agree (up to 10 s),
  // as what a loaded server has written there may lag behind its list of
  // sessions; a connection dropped without COM_QUIT never agrees.
  void ExpectAllClosed(const std::string& user) {
    EXPECT_EQ(OpenConnections(user), 0) << "connections left open";
    int64_t connects = 0, quits = 0;
    (void)support::WaitFor(
        [&] {
          connects = Logged(user, "Connect");
          quits = Logged(user, "Quit");
          return quits == connects;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    EXPECT_GT(connects, 0);
    EXPECT_EQ(quits, connects) << "connections dropped without COM_QUIT";
  }

  // A session of the admin that holds LOCK TABLES ... WRITE on one table until
  // it is killed: counts of that table wait meanwhile.
  class TableLock {
   public:
    TableLock(const std::string& table, const std::string& marker) : marker_(marker) {
      const std::string command = Env("TABLEROW_TEST_MYSQL_ADMIN") + " -e \"LOCK TABLES " + table +
                                  " WRITE; SELECT '" + marker + "', SLEEP(120)\" >/dev/null 2>&1";
      pid_ = fork();
      if (pid_ == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
    }
    ~TableLock() { Release(); }

    // The session id, once it holds the lock and sleeps.
    std::string Session() const {
      std::string id;
      (void)support::WaitFor(
          [&] {
            id = Admin("SELECT id FROM information_schema.processlist WHERE info LIKE '%" +
                       marker_ + "%SLEEP%' AND info NOT LIKE '%processlist%'");
            return !id.empty();
          },
          std::chrono::seconds(5), std::chrono::milliseconds(50));
      return id;
    }

    void Release() {
      if (pid_ <= 0) return;
      const std::string id = Session();
      if (!id.empty()) Admin("KILL " + id);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }

   private:
    std::string marker_;
    pid_t pid_ = -1;
  };

  const SettingsFile where_;
  fs::path settings_path_, own_dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  platform::exposition::Registry registry_;
  std::shared_ptr<metrics::TablerowExporter> collector_;
  std::atomic<int64_t> skew_{0};  // nanoseconds the collector's clock is ahead
  std::string db_, user_, password_, backup_;
};

}  // namespace metrics_test
