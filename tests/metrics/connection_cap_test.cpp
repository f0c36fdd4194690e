// db_max_connections across the scrapes of one collector: one limit for a
// server and account, whichever schema each scrape counts, and the stop ends
// the scrapes that wait for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "collector_fixture.h"
#include "metrics/count_key.h"

namespace metrics_test {
namespace {

using ::testing::HasSubstr;

class SharedConnectionLimitTest : public CollectorTest {};

TEST_F(SharedConnectionLimitTest,
       ScrapesOfOtherSchemasWaitForTheAccountsLimitAndTheStopEndsTheWait) {
  Admin("USE " + db_ + "; CREATE TABLE locked (id INT); INSERT INTO locked VALUES (1);" +
        "CREATE DATABASE " + db_ + "_other; CREATE TABLE " + db_ + "_other.t (id INT);");
  // The scrapes share the budget of the server and account, whatever the
  // schema; the test holds it too, to see who waits.
  const std::shared_ptr<platform::mysql::ConnectionBudget> budget = collector_->State().budgets.For(
      metrics::DatabaseKey(
          {.host = Database().host, .port = Database().port, .user = user_, .schema = {}}),
      1);

  CaptureFd err = Capture(STDERR_FILENO);
  TableLock lock(db_ + ".locked", "lock-" + db_);
  ASSERT_FALSE(lock.Session().empty());
  WriteSettings(DbKeys("db_max_connections: 1\n"));
  auto holder = StartScrape();
  ASSERT_FALSE(CountingSession("locked").empty());
  // The next scrape counts another schema with the same account.
  WriteSettings("db_host: " + Database().host + "\ndb_port: " + std::to_string(Database().port) +
                "\ndb_username: " + user_ + "\ndb_password: " + password_ + "\ndb_name: " + db_ +
                "_other\ndb_max_connections: 1\n");
  auto waiter = StartScrape();
  ASSERT_TRUE(
      support::WaitFor([&] { return budget->counts().queued == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(budget->counts().taken, 1);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the second scrape did not wait for the first one's connection";

  EXPECT_EQ(StopCollector(std::chrono::seconds(5)), 2u);
  ASSERT_EQ(holder.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(ToScrape(waiter.get()).up, 0.0);
  EXPECT_EQ(ToScrape(holder.get()).up, 1.0);
  lock.Release();
  EXPECT_THAT(err.Take(), HasSubstr("Error pinging MySQL: connection pool is closed"));
  EXPECT_EQ(budget->counts().queued, 0u);
  EXPECT_EQ(budget->counts().taken, 0);
  EXPECT_EQ(OpenConnections(user_), 0);
}

}  // namespace
}  // namespace metrics_test
