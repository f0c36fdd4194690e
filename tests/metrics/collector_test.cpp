#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <regex>

#include "collector_fixture.h"
#include "support/wait_for.h"

namespace metrics_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A line of the plain standard logger: local date and time, then `message`.
std::string LogLine(const std::string& message_regex) {
  return "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + message_regex;
}

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(CollectorTest, CountsEveryBaseTableOfTheSchemaExactly) {
  const std::string long_name = "t" + std::string(62, 'x') + "z";  // 64 characters
  const std::map<std::string, int> tables = {
      {"plain", 3},         {"with space", 2}, {"dash-name", 1}, {"select", 4},   {"back`tick", 5},
      {"naïve_таблица", 6}, {long_name, 7},    {"empty", 0},     {"`leading", 1}, {"per%cent", 2},
  };
  std::string sql = "USE " + db_ + ";";
  for (const auto& [name, rows] : tables) {
    sql += "CREATE TABLE " + Ident(name) + " (id INT);";
    for (int i = 0; i < rows; ++i)
      sql += "INSERT INTO " + Ident(name) + " VALUES (" + std::to_string(i) + ");";
  }
  // Neither a view nor a table of another schema is counted.
  sql += "CREATE VIEW counted_not AS SELECT * FROM plain;";
  sql += "CREATE DATABASE " + db_ + "_other; CREATE TABLE " + db_ +
         "_other.elsewhere (id INT); GRANT ALL ON " + db_ + "_other.* TO '" + user_ + "'@'%';";
  Admin(sql);
  WriteSettings(DbKeys());

  const Scrape s = RunScrape();

  EXPECT_EQ(s.up, 1.0);
  std::map<std::string, double> want;
  for (const auto& [name, rows] : tables) want[name] = rows;
  EXPECT_EQ(s.rows, want);
  EXPECT_THAT(s.families, ElementsAre("tablerow_mysql_up", "tablerow_tablerow"));
  EXPECT_FALSE(s.gather_error);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "");
  ExpectAllClosed(user_);
  // Each table was counted with one plain query naming it without a schema.
  EXPECT_EQ(Logged(user_, "Query", "SELECT COUNT(*) FROM `back``tick`"), 1);
  // The server's log shows the listing statement without its outer blanks.
  EXPECT_EQ(Logged(user_, "Prepare",
                   "SELECT table_name\n\t\tFROM information_schema.tables\n\t\tWHERE "
                   "table_schema = ?\n\t\t  AND table_type = 'BASE TABLE'"),
            1);
}

TEST_F(CollectorTest, SchemaWithoutBaseTablesIsUpWithoutCounts) {
  Admin("CREATE VIEW " + db_ + ".only_a_view AS SELECT 1 AS one");
  // An empty db_name names no default database; the listing then asks for the
  // schema named "", which has no tables.
  for (const std::string& db : {db_, std::string()}) {
    SCOPED_TRACE(db);
    std::string keys = DbKeys();
    keys = std::regex_replace(keys, std::regex("db_name: .*\n"), "db_name: \"" + db + "\"\n");
    WriteSettings(keys);
    const Scrape s = RunScrape();
    EXPECT_EQ(s.up, 1.0);
    EXPECT_THAT(s.rows, IsEmpty());
    EXPECT_EQ(s.err, "");
  }
  ExpectAllClosed(user_);
}

// A TCP port of 127.0.0.1 that nothing listens on.
int ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST_F(CollectorTest, UnusableSettingsOrServerReportDown) {
  const std::string host = Env("TABLEROW_TEST_MYSQL_HOST");
  const std::string port = Env("TABLEROW_TEST_MYSQL_PORT");
  const std::string closed = std::to_string(ClosedPort());
  struct Case {
    std::string name;
    std::string yaml;
    std::string line;  // a regular expression after the time stamp
  };
  const std::vector<Case> cases = {
      {"unreachable",
       std::regex_replace(DbKeys(), std::regex("db_port: \\d+"), "db_port: " + closed),
       "Error pinging MySQL: connect to 127\\.0\\.0\\.1:" + closed + ": Error 2002: .*"},
      // No database keys at all: the address is a colon and port 0.
      {"no keys", "log:\n  level: info\n",
       "Error pinging MySQL: connect to :0: invalid port 0: not a TCP port"},
      {"wrong password",
       std::regex_replace(DbKeys(), std::regex("db_password: .*"), "db_password: wrong"),
       "Error pinging MySQL: connect to 127\\.0\\.0\\.1:" + port +
           ": Error 1045: Access denied for user '" + user_ + "'@'127\\.0\\.0\\.1' .*"},
      {"unknown schema",
       std::regex_replace(DbKeys(), std::regex("db_name: .*"), "db_name: no_such_schema"),
       "Error pinging MySQL: connect to 127\\.0\\.0\\.1:" + port +
           ": Error 1044: Access denied for user '" + user_ + "'@'%' to database 'no_such_schema'"},
      {"host with options",
       std::regex_replace(DbKeys(), std::regex("db_host: .*"), "db_host: \"127.0.0.1;port=1\""),
       "Error connecting to MySQL: invalid host \"127\\.0\\.0\\.1;port=1\": \";\" is not allowed "
       "in a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.yaml);
    const Scrape s = RunScrape();
    EXPECT_EQ(s.up, 0.0);
    EXPECT_THAT(s.families, ElementsAre("tablerow_mysql_up"));
    EXPECT_THAT(Lines(s.err), ElementsAre(MatchesRegex(LogLine(c.line))));
    EXPECT_EQ(s.out, "");
  }
  EXPECT_EQ(OpenConnections(user_), 0);
}

TEST_F(CollectorTest, UnreadableSettingsFileReportsDownWithoutCounts) {
  const std::string path = settings_path_.string();
  const std::string prefix = "Error loading config: failed to read config file: open " + path;
  struct Case {
    std::string name;
    std::function<void()> make;  // puts the file in place (none: no file)
    std::string out;             // the whole line
  };
  const std::string zs(1024 * 1024, 'z');
  const Case cases[] = {
      {"missing", [] {}, prefix + ": No such file or directory\n"},
      {"bad port", [&] { WriteSettings("db_port: three\n"); },
       "Error loading config: failed to parse YAML: yaml: line 1: cannot decode \"three\" into "
       "db_port (an integer)\n"},
      // A named pipe nobody writes to, or a device, is refused at once.
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       prefix + ": not a regular file (a named pipe)\n"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
       prefix + ": not a regular file (a character device)\n"},
      {"50 MB",
       [&] {
         std::ofstream(path).close();
         fs::resize_file(path, 50'000'000);
       },
       prefix + ": the file is larger than 1048576 bytes, the most a configuration file may "
                "hold\n"},
      // A key of ours that cannot be used is a settings error like any other.
      {"negative connection limit", [&] { WriteSettings(DbKeys("db_max_connections: -1\n")); },
       "Error loading config: invalid db_max_connections -1: must be 0 (no limit) or more\n"},
      // What does not decode is quoted only by its beginning.
      {"1 MiB of garbage", [&] { WriteSettings(zs); },
       "Error loading config: failed to parse YAML: yaml: line 1: cannot decode \"" +
           std::string(64, 'z') + "\"... (1048576 bytes) into the document (a mapping)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_path_);
    c.make();
    const Scrape s = RunScrape();
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.up, 0.0);
    EXPECT_THAT(s.families, ElementsAre("tablerow_mysql_up"));
    EXPECT_FALSE(s.gather_error);
    EXPECT_EQ(s.err, "");
  }
}

TEST_F(CollectorTest, FailedCountIsLoggedAndLeavesTheTableOut) {
  // The account sees both tables in the catalogue but may read only one.
  Admin("USE " + db_ + "; CREATE TABLE readable (id INT); INSERT INTO readable VALUES (1), (2);" +
        "CREATE TABLE `no rights` (id INT); REVOKE ALL ON " + db_ + ".* FROM '" + user_ +
        "'@'%'; GRANT SELECT ON " + db_ + ".readable TO '" + user_ + "'@'%'; GRANT INSERT ON " +
        db_ + ".`no rights` TO '" + user_ + "'@'%'");
  WriteSettings(DbKeys());

  Scrape s = RunScrape();
  EXPECT_EQ(s.up, 1.0);
  EXPECT_EQ(s.rows, (std::map<std::string, double>{{"readable", 2}}));
  EXPECT_THAT(Lines(s.err),
              ElementsAre(MatchesRegex(LogLine(
                  "Error getting row count for table no rights: failed to query row count for "
                  "table no rights: Error 1142: SELECT command denied to user .*"))));
  ExpectAllClosed(user_);

  // When every count fails the server is still up; one line per table.
  Admin("REVOKE SELECT ON " + db_ + ".readable FROM '" + user_ + "'@'%'; GRANT INSERT ON " + db_ +
        ".readable TO '" + user_ + "'@'%'");
  s = RunScrape();
  EXPECT_EQ(s.up, 1.0);
  EXPECT_THAT(s.rows, IsEmpty());
  EXPECT_EQ(Lines(s.err).size(), 2u) << s.err;
  ExpectAllClosed(user_);
}

TEST_F(CollectorTest, LimitedConnectionsStillCountEveryTable) {
  std::string sql = "USE " + db_ + ";";
  std::map<std::string, double> want;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "t" + std::to_string(i);
    sql += "CREATE TABLE " + name + " (id INT); INSERT INTO " + name + " VALUES (1);";
    want[name] = 1;
  }
  Admin(sql);
  struct Case {
    int limit;
    int64_t most_connections;
  };
  // Up to two free connections are kept, so with a limit of at most two no
  // connection is ever closed and opened again: the logins are the limit.
  for (const Case c : {Case{1, 1}, Case{2, 2}}) {
    SCOPED_TRACE(c.limit);
    const int64_t before = Logged(user_, "Connect");
    WriteSettings(DbKeys("db_max_connections: " + std::to_string(c.limit) + "\n"));
    const Scrape s = RunScrape();
    EXPECT_EQ(s.up, 1.0);
    EXPECT_EQ(s.rows, want);
    EXPECT_EQ(s.err, "");
    EXPECT_LE(Logged(user_, "Connect") - before, c.most_connections);
  }
  ExpectAllClosed(user_);
}

TEST_F(CollectorTest, CountsSentAheadEachGetTheirOwnAnswer) {
  // With few connections each carries several counts at once. Every table
  // has a row count of its own, and two in the middle are refused, so an
  // answer read for the wrong table shows.
  std::string sql = "USE " + db_ + ";";
  std::string grants = "REVOKE ALL ON " + db_ + ".* FROM '" + user_ + "'@'%';";
  std::map<std::string, double> want;
  for (int i = 0; i < 40; ++i) {
    const std::string name = fmt::format("t{:02}", i);
    sql += "CREATE TABLE " + name + " (id INT); INSERT INTO " + name +
           " SELECT seq FROM seq_1_to_" + std::to_string(i + 1) + ";";
    // Listed, as the account may write to it, but not to be read.
    const bool refused = i == 7 || i == 23;
    grants += "GRANT " + std::string(refused ? "INSERT" : "SELECT") + " ON " + db_ + "." + name +
              " TO '" + user_ + "'@'%';";
    if (refused) continue;
    want[name] = i + 1;
  }
  Admin(sql + grants);
  for (const int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    WriteSettings(DbKeys("db_max_connections: " + std::to_string(limit) + "\n"));
    const Scrape s = RunScrape();
    EXPECT_EQ(s.up, 1.0);
    EXPECT_EQ(s.rows, want);
    // Logged in the order the server lists the tables.
    EXPECT_THAT(
        Lines(s.err),
        UnorderedElementsAre(
            MatchesRegex(LogLine("Error getting row count for table t07: .*Error 1142: .*")),
            MatchesRegex(LogLine("Error getting row count for table t23: .*Error 1142: .*"))));
  }
  EXPECT_EQ(Logged(user_, "Query", "SELECT COUNT(*) FROM `t23`"), 2);
  ExpectAllClosed(user_);
}

TEST_F(CollectorTest, LimitedConnectionsGoOnAfterOneBreaks) {
  // With one connection, the count of the first listed table waits on a lock
  // until the server kills that connection; the remaining tables are counted
  // on a new one.
  std::string sql = "USE " + db_ + ";";
  std::map<std::string, double> want;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "t" + std::to_string(i);
    sql += "CREATE TABLE " + name + " (id INT); INSERT INTO " + name + " VALUES (1), (2);";
    want[name] = 2;
  }
  Admin(sql);
  const std::string first = FirstListedTable();
  want.erase(first);
  WriteSettings(DbKeys("db_max_connections: 1\n"));

  CaptureFd err = Capture(STDERR_FILENO);
  TableLock lock(db_ + "." + first, "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto scrape = StartScrape();
  const std::string counting = CountingSession(first);
  ASSERT_FALSE(counting.empty());
  Admin("KILL " + counting);
  const Scrape s = ToScrape(scrape.get());
  lock.Release();

  EXPECT_EQ(s.up, 1.0);
  EXPECT_EQ(s.rows, want);
  EXPECT_THAT(Lines(err.Take()),
              ElementsAre(MatchesRegex(LogLine("Error getting row count for table " + first +
                                               ": failed to query row count for table " + first +
                                               ": Error 20[0-9][0-9]: .*"))));
  EXPECT_EQ(OpenConnections(user_), 0);
}

TEST_F(CollectorTest, SettingsChangesTakeEffectAtTheNextScrape) {
  // The second scrape switches schema and account: an ed25519 one.
  const std::string other = db_ + "_other";
  const std::string ed_user = user_ + "_ed";
  Admin("CREATE TABLE " + db_ + ".first (id INT); CREATE DATABASE " + other + "; CREATE TABLE " +
        other + ".second (id INT); INSERT INTO " + other +
        ".second VALUES (1), (2), (3); CREATE USER '" + ed_user +
        "'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('ed-secret'); GRANT ALL ON " + other +
        ".* TO '" + ed_user + "'@'%'");
  WriteSettings(DbKeys());
  Scrape s = RunScrape();
  EXPECT_EQ(s.rows, (std::map<std::string, double>{{"first", 0}}));

  WriteSettings("db_host: " + Env("TABLEROW_TEST_MYSQL_HOST") +
                "\ndb_port: " + Env("TABLEROW_TEST_MYSQL_PORT") + "\ndb_username: " + ed_user +
                "\ndb_password: ed-secret\ndb_name: " + other + "\n");
  s = RunScrape();
  EXPECT_EQ(s.up, 1.0);
  EXPECT_EQ(s.rows, (std::map<std::string, double>{{"second", 3}}));
  EXPECT_EQ(s.err, "");
  ExpectAllClosed(user_);
  ExpectAllClosed(ed_user);
}

TEST_F(CollectorTest, OverlappingScrapesShareOneCountPerTable) {
  Admin("USE " + db_ + "; CREATE TABLE locked (id INT); INSERT INTO locked VALUES (1), (2), (3);" +
        "CREATE TABLE free (id INT); INSERT INTO free VALUES (1)");
  WriteSettings(DbKeys());
  const std::string count_locked = "SELECT COUNT(*) FROM `locked`";
  const auto waiting_counts = [&] { return SessionsRunning(count_locked); };

  CaptureFd err = Capture(STDERR_FILENO);
  TableLock lock(db_ + ".locked", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto first = StartScrape();
  // The first scrape's count waits for the lock...
  (void)support::WaitFor([&] { return waiting_counts() != 0; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(50));
  ASSERT_EQ(waiting_counts(), 1);
  // ...and the second scrape joins it instead of sending its own.
  auto second = StartScrape();
  const std::string key = metrics::CountKey(Database(), "locked");
  (void)support::WaitFor([&] { return CountsUnderWay().Waiting(key) != 0; },
                         std::chrono::seconds(20), std::chrono::milliseconds(50));
  ASSERT_EQ(CountsUnderWay().Waiting(key), 1u);
  EXPECT_EQ(waiting_counts(), 1);
  lock.Release();

  const Scrape a = ToScrape(first.get());
  const Scrape b = ToScrape(second.get());
  EXPECT_EQ(err.Take(), "");
  const std::map<std::string, double> want = {{"locked", 3}, {"free", 1}};
  EXPECT_EQ(a.rows, want);
  EXPECT_EQ(b.rows, want);
  EXPECT_EQ(Logged(user_, "Query", count_locked), 1);
  EXPECT_EQ(CountsUnderWay().InFlight(), 0u);
  ExpectAllClosed(user_);
}

TEST_F(CollectorTest, ALockedTableLeavesFewConnectionsOpenPerScrape) {
  // A hundred tables, one of them locked: every scrape counts the other 99 at
  // once and then waits for the locked one (later scrapes join that count).
  std::string sql = "USE " + db_ + ";";
  std::map<std::string, double> want;
  for (int i = 0; i < 100; ++i) {
    const std::string name = fmt::format("t{:03}", i);
    sql += "CREATE TABLE " + name + " (id INT); INSERT INTO " + name + " VALUES (1);";
    want[name] = 1;
  }
  Admin(sql);
  WriteSettings(DbKeys());
  const auto sessions = [&] {
    return std::stoll(
        Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" + user_ + "'"));
  };
  const auto counts_sent = [&] {
    std::string user;  // for LIKE, where "_" would match any character
    for (char c : user_) {
      if (c == '_') user += "\\\\";
      user.push_back(c);
    }
    return std::stoll(Admin(
        "SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Query' AND "
        "CONVERT(argument USING utf8mb4) LIKE 'SELECT COUNT(*) FROM `t%' AND user_host LIKE '" +
        user + "[%'"));
  };

  CaptureFd err = Capture(STDERR_FILENO);
  TableLock lock(db_ + ".t000", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  std::vector<std::future<platform::exposition::GatherResult>> scrapes;
  for (int scrape = 1; scrape <= 3; ++scrape) {
    SCOPED_TRACE(scrape);
    scrapes.push_back(StartScrape());
    // Every count of this scrape was sent (the locked table's once in all)...
    const int64_t sent = 1 + 99 * scrape;
    (void)support::WaitFor([&] { return counts_sent() >= sent; }, std::chrono::seconds(10),
                           std::chrono::milliseconds(50));
    ASSERT_EQ(counts_sent(), sent);
    // ...and of its connections only the busy one and two free ones stay.
    int64_t open = sessions();
    (void)support::WaitFor(
        [&] {
          open = sessions();
          return open <= 3 * scrape;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(100));
    EXPECT_LE(open, 3 * scrape);
  }
  lock.Release();
  for (auto& scrape : scrapes) {
    const Scrape s = ToScrape(scrape.get());
    EXPECT_EQ(s.up, 1.0);
    EXPECT_EQ(s.rows, want);
  }
  EXPECT_EQ(err.Take(), "");
  // Those closed early said goodbye too.
  ExpectAllClosed(user_);
}

TEST_F(CollectorTest, CountsAreSharedOnlyWithinOneDatabase) {
  // The same table name in two schemas: a scrape of the other schema must not
  // take the locked schema's count under way.
  const std::string other = db_ + "_other";
  std::string hundred = "(0)";
  for (int i = 1; i < 100; ++i) hundred += fmt::format(", ({})", i);
  Admin("CREATE TABLE " + db_ + ".shared (id INT); INSERT INTO " + db_ +
        ".shared VALUES (1), (2), (3); CREATE DATABASE " + other + "; CREATE TABLE " + other +
        ".shared (id INT); INSERT INTO " + other + ".shared VALUES " + hundred + "; GRANT ALL ON " +
        other + ".* TO '" + user_ + "'@'%'");
  WriteSettings(DbKeys());

  CaptureFd err = Capture(STDERR_FILENO);
  TableLock lock(db_ + ".shared", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto locked = StartScrape();
  const std::string key = metrics::CountKey(Database(), "shared");
  (void)support::WaitFor([&] { return CountsUnderWay().InFlight() != 0; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(50));
  ASSERT_EQ(CountsUnderWay().InFlight(), 1u);

  // The same collector's next scrape reads settings that name the other schema.
  WriteSettings(
      std::regex_replace(DbKeys(), std::regex("db_name: .*\n"), "db_name: " + other + "\n"));
  auto elsewhere = StartScrape();
  ASSERT_EQ(elsewhere.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the scrape of the other schema waited for the locked count";
  EXPECT_EQ(ToScrape(elsewhere.get()).rows, (std::map<std::string, double>{{"shared", 100}}));
  EXPECT_EQ(CountsUnderWay().Waiting(key), 0u);
  lock.Release();
  EXPECT_EQ(ToScrape(locked.get()).rows, (std::map<std::string, double>{{"shared", 3}}));
  EXPECT_EQ(err.Take(), "");
  ExpectAllClosed(user_);
}

TEST_F(CollectorTest, TheStopCutsCountsSentAheadShortEachOnce) {
  // With one connection, counts are sent behind that of the first listed
  // table, which waits on a lock when the stop comes.
  std::string sql = "USE " + db_ + ";";
  for (int i = 0; i < 6; ++i) {
    sql += fmt::format("CREATE TABLE t{0} (id INT); INSERT INTO t{0} VALUES (1);", i);
  }
  Admin(sql);
  const std::string first = FirstListedTable();
  WriteSettings(DbKeys("db_max_connections: 1\n"));

  CaptureFd err = Capture(STDERR_FILENO);
  TableLock lock(db_ + "." + first, "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto scrape = StartScrape();
  const std::string counting = CountingSession(first);
  ASSERT_FALSE(counting.empty());

  EXPECT_EQ(StopCollector(std::chrono::seconds(5)), 1u);
  ASSERT_EQ(scrape.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  const Scrape s = ToScrape(scrape.get());
  lock.Release();
  EXPECT_EQ(s.up, 1.0);
  EXPECT_THAT(s.rows, IsEmpty());
  // Every table is logged once, as cut short by the stop, and no count went
  // out again after it.
  std::vector<std::string> lines = Lines(err.Take());
  EXPECT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  for (int i = 0; i < 6; ++i) {
    const std::string table = fmt::format("t{}", i);
    SCOPED_TRACE(table);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.ends_with("Error getting row count for table " + table +
                                                    ": failed to query row count for table " +
                                                    table + ": the exporter is stopping");
                            }),
              1);
    EXPECT_LE(Logged(user_, "Query", "SELECT COUNT(*) FROM `" + table + "`"), 1);
  }
  EXPECT_EQ(OpenConnections(user_), 0);
}

}  // namespace
}  // namespace metrics_test
