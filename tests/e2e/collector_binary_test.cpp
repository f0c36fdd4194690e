// The built exporter against the private MariaDB server, scraped with curl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "e2e/service_harness.h"
#include "metrics/collector_fixture.h"

namespace {

using ::testing::HasSubstr;

class CollectorBinaryTest : public metrics_test::CollectorTest {
 protected:
  CollectorBinaryTest() : CollectorTest(SettingsFile::kFixed) {}
};

TEST_F(CollectorBinaryTest, ServesCountsAndStopsOnTimeMidScrape) {
  Admin("USE " + db_ + "; CREATE TABLE orders (id INT); INSERT INTO orders VALUES (1), (2);" +
        "CREATE TABLE `order lines` (id INT); INSERT INTO `order lines` VALUES (1)");
  WriteSettings(DbKeys());
  e2e::ServiceOptions options;
  options.level = "info";
  e2e::Service service(options);
  ASSERT_TRUE(service.WaitReady());

  const e2e::CurlResult scraped = e2e::Curl({service.Url("/metrics")});
  ASSERT_EQ(scraped.exit_code, 0) << scraped.raw_stderr;
  EXPECT_EQ(scraped.reply.status, 200);
  EXPECT_THAT(scraped.reply.body,
              HasSubstr("# HELP tablerow_mysql_up mysql connection status\n"
                        "# TYPE tablerow_mysql_up counter\ntablerow_mysql_up 1\n"));
  EXPECT_THAT(scraped.reply.body,
              HasSubstr("# HELP tablerow_tablerow tablerow\n# TYPE tablerow_tablerow counter\n"
                        "tablerow_tablerow{table=\"order lines\"} 1\n"
                        "tablerow_tablerow{table=\"orders\"} 2\n"));
  ExpectAllClosed(user_);

  // Stopped while a count waits for a lock: the stop gives the scrape its
  // one second, then cuts it short and the process ends at once. The free
  // connections say goodbye; the one busy with the count is simply closed.
  TableLock lock(db_ + ".orders", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  auto pending =
      std::async(std::launch::async, [&] { return e2e::Curl({service.Url("/metrics")}); });
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" + user_ +
                    "' AND info = 'SELECT COUNT(*) FROM `orders`'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting);
  const auto signalled = std::chrono::steady_clock::now();
  service.process().Signal(SIGTERM);
  // Generous, to prove it does not wait for the count; about 1 s is usual.
  const e2e::ExitStatus status = service.process().Wait(std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(status.exited && status.code == 0) << e2e::Describe(status);
  EXPECT_LT(took, std::chrono::seconds(5));
  pending.wait();
  lock.Release();

  const std::string log = service.LogFile();
  EXPECT_EQ(e2e::FindInOrder(log, {"service received signal: terminated", "Stopping Server",
                                   "Shutting down server...", "Server shutdown timed out",
                                   "Abandoned 1 scrape(s) still under way at the stop",
                                   "Exit exporter server completed"}),
            "")
      << log;
  EXPECT_EQ(OpenConnections(user_), 0);
  EXPECT_EQ(Logged(user_, "Quit"), Logged(user_, "Connect") - 1)
      << "only the connection busy with the count goes without COM_QUIT";
  EXPECT_THAT(service.process().Stderr(),
              HasSubstr("Error getting row count for table orders: failed to query row count for "
                        "table orders: the exporter is stopping\n"));
}

}  // namespace
