// The collector against the scripted stand-in server, for what a real server
// cannot be made to do on demand: refuse the listing, send a NULL table name,
// never answer a count while the process stops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture_fd.h"
#include "collector_fixture.h"
#include "metrics/count_worker.h"
#include "platform/mysql/fake_server.h"
#include "support/wait_for.h"

namespace metrics_test {
namespace {

namespace fs = std::filesystem;
using platform::mysql::testing::FakeServer;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

class ScriptedServerTest : public ::testing::Test {
 protected:
  ScriptedServerTest() : work_(boost::asio::make_work_guard(io_)) {}

  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tablerow-scripted-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    collector_ = metrics::NewTablerowExporter((dir_ / "settings.yaml").string());
    ASSERT_TRUE(registry_.Register(collector_).has_value());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }

  void PointAt(const FakeServer& server, const std::string& extra = "") {
    std::ofstream(dir_ / "settings.yaml")
        << "db_host: 127.0.0.1\ndb_port: " << server.port()
        << "\ndb_username: exporter\ndb_password: x\ndb_name: shop\n"
        << extra;
  }

  std::future<platform::exposition::GatherResult> StartScrape() {
    return boost::asio::co_spawn(io_, registry_.Gather(), boost::asio::use_future);
  }

  CaptureFd Capture(int fd) {
    return CaptureFd(fd,
                     [this] { return collector_->State().log.Flush(std::chrono::seconds(10)); });
  }

  size_t StopCollector(std::chrono::milliseconds grace) {
    return boost::asio::co_spawn(io_, collector_->Stop(grace), boost::asio::use_future).get();
  }

  // Waits up to 5 s for `done`.
  template <class F>
  static bool Eventually(F done) {
    return support::WaitFor(std::move(done), std::chrono::seconds(5));
  }

  fs::path dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  platform::exposition::Registry registry_;
  std::shared_ptr<metrics::TablerowExporter> collector_;
};

TEST_F(ScriptedServerTest, AListingThatFailsReportsDown) {
  struct Case {
    FakeServer::Script script;
    std::string cause;
  };
  const Case cases[] = {
      {FakeServer::Script::kListingFails,
       "failed to query tables: Error 1105: scripted listing failure"},
      {FakeServer::Script::kNullTableName,
       "failed to scan table name: the value is NULL, not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    FakeServer server(c.script);
    PointAt(server);
    CaptureFd err = Capture(STDERR_FILENO);
    const Scrape s = ToScrape(StartScrape().get());
    EXPECT_EQ(s.up, 0.0);
    EXPECT_THAT(s.families, ElementsAre("tablerow_mysql_up"));
    EXPECT_THAT(err.Take(),
                EndsWith("Error getting table row counts: failed to get non-system tables: " +
                         c.cause + "\n"));
    EXPECT_EQ(server.queries("SELECT COUNT"), 0);
    EXPECT_TRUE(Eventually([&] { return server.quits() == server.accepted(); }))
        << server.quits() << " of " << server.accepted() << " said goodbye";
    EXPECT_EQ(server.hung_up(), 0);
  }
}

// A server that does not say "MariaDB" in its version is MySQL: the limit is
// sent as optimizer hints. When the server never answers, the client's own
// deadline, a little after the limit, ends the count and drops the connection.
TEST_F(ScriptedServerTest, ACountTimeLimitReachesMySQLAsHintsAndTheClientDeadlineBacksItUp) {
  FakeServer server(FakeServer::Script::kOneCountHangs);
  PointAt(server, "db_count_timeout: 200ms\n");
  CaptureFd err = Capture(STDERR_FILENO);
  const Scrape s = ToScrape(StartScrape().get());
  EXPECT_EQ(s.up, 1.0);
  EXPECT_EQ(s.rows, (std::map<std::string, double>{{"quick", 7}}));
  for (const char* table : {"quick", "stuck"}) {
    EXPECT_EQ(server.queries(std::string("SELECT /*+ MAX_EXECUTION_TIME(200) "
                                         "SET_VAR(lock_wait_timeout=1) */ COUNT(*) FROM `") +
                             table + "`"),
              1)
        << table;
  }
  EXPECT_EQ(server.queries("SELECT COUNT(*)"), 0) << "a count without its limit";
  EXPECT_THAT(err.Take(), EndsWith("Error getting row count for table stuck: failed to query row "
                                   "count for table stuck: no answer within 1.2s\n"));
  // The connection left waiting is dropped rather than reused.
  EXPECT_TRUE(Eventually([&] { return server.quits() + server.hung_up() == server.accepted(); }));
  EXPECT_EQ(server.hung_up(), 1);
}

// A listing whose rows break off is the names read before, in both forms of
// the listing: the scrape counts them and says the exporter is up.
TEST_F(ScriptedServerTest, AListingThatBreaksOffListsTheNamesReadBefore) {
  for (const char* keys : {"", "db_count_batch: 10\n"}) {
    SCOPED_TRACE(keys);
    FakeServer server(FakeServer::Script::kListingBreaksOff);
    PointAt(server, keys);
    CaptureFd err = Capture(STDERR_FILENO);
    const Scrape s = ToScrape(StartScrape().get());
    EXPECT_EQ(s.up, 1.0);
    EXPECT_EQ(s.rows, (std::map<std::string, double>{{"quick", 7}}));
    EXPECT_THAT(err.Take(), ::testing::Not(::testing::HasSubstr("Error getting table row counts")));
  }
}

// With a count time limit, a ping or a listing that the server never
// answers ends at the count's client deadline and the scrape reports down;
// the listing reaches MySQL under the count's hints.
TEST_F(ScriptedServerTest, APingOrAListingNeverAnsweredEndsAtTheCountDeadline) {
  struct Case {
    FakeServer::Script script;
    std::string line;
  };
  const Case cases[] = {
      {FakeServer::Script::kPingHangs, "Error pinging MySQL: no answer within 1.2s\n"},
      {FakeServer::Script::kListingHangs,
       "Error getting table row counts: failed to get non-system tables: failed to query "
       "tables: no answer within 1.2s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeServer server(c.script);
    PointAt(server, "db_count_timeout: 200ms\n");
    CaptureFd err = Capture(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    const Scrape s = ToScrape(StartScrape().get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(s.up, 0.0);
    EXPECT_THAT(s.families, ElementsAre("tablerow_mysql_up"));
    EXPECT_THAT(err.Take(), EndsWith(c.line));
    if (c.script == FakeServer::Script::kListingHangs) {
      EXPECT_THAT(server.received(),
                  ::testing::HasSubstr("SELECT /*+ MAX_EXECUTION_TIME(200) "
                                       "SET_VAR(lock_wait_timeout=1) */ table_name\n"));
    }
    // The connection left waiting is dropped rather than reused.
    EXPECT_TRUE(Eventually([&] { return server.hung_up() == server.accepted(); }));
  }
}

TEST_F(ScriptedServerTest, TheStopCutsAHangingCountShortAndClosesTheFreeConnection) {
  FakeServer server(FakeServer::Script::kOneCountHangs);
  PointAt(server);
  CaptureFd err = Capture(STDERR_FILENO);
  auto scrape = StartScrape();
  // "quick" is counted and its connection free again; "stuck" waits.
  ASSERT_TRUE(Eventually([&] {
    return server.queries("SELECT COUNT(*) FROM `stuck`") == 1 &&
           server.queries("SELECT COUNT(*) FROM `quick`") == 1 &&
           collector_->State().counts_under_way.InFlight() == 1;
  }));
  // Usually two connections; one when "quick" was counted and handed its
  // connection on before the other count asked for one.
  const int accepted = server.accepted();
  EXPECT_THAT(accepted, ::testing::AnyOf(1, 2));

  EXPECT_EQ(StopCollector(std::chrono::seconds(5)), 1u);
  ASSERT_EQ(scrape.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  const Scrape s = ToScrape(scrape.get());
  EXPECT_EQ(s.up, 1.0);
  EXPECT_EQ(s.rows, (std::map<std::string, double>{{"quick", 7}}));
  EXPECT_THAT(err.Take(), EndsWith("Error getting row count for table stuck: failed to query row "
                                   "count for table stuck: the exporter is stopping\n"));
  // The busy connection was closed without a word, a free one with COM_QUIT.
  EXPECT_TRUE(Eventually([&] { return server.quits() + server.hung_up() == accepted; }));
  EXPECT_EQ(server.quits(), accepted - 1);
  EXPECT_EQ(server.hung_up(), 1);
  EXPECT_EQ(StopCollector(std::chrono::seconds(1)), 0u) << "nothing left under way";
}

}  // namespace
}  // namespace metrics_test
