#include "metrics/table_counts.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "metrics/live_scrapes.h"
#include "metrics/single_flight.h"
#include "metrics/std_logger.h"
#include "platform/core/quote.h"
#include "platform/mysql/one_shot.h"

namespace metrics {

namespace asio = boost::asio;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::mysql::Pool;

namespace {

// Overlapping scrapes share the count of a table under way, whatever their
// settings: the key is the table name alone. Never destroyed, as counts
// abandoned at exit may still hold waiters.
SingleFlight<Result<int64_t>>& RowCountFlights() {
  static auto* group = new SingleFlight<Result<int64_t>>;
  return *group;
}

// The results of one scrape's counting coroutines, and how many still run.
struct Counting {
  explicit Counting(size_t tasks) : running(tasks) {}

  void Store(const std::string& table, int64_t count) {
    std::lock_guard lock(mutex);
    counts.emplace(table, count);
  }

  // The last coroutine to finish wakes the scrape.
  void Done() {
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) finished.Set(true);
  }

  std::mutex mutex;
  std::map<std::string, int64_t> counts;
  std::atomic<size_t> running;
  platform::mysql::OneShot<bool> finished;
};

asio::awaitable<void> countTable(std::shared_ptr<Pool> pool, std::string table,
                                 std::shared_ptr<Counting> counting) {
  if (!platform::IsValidUtf8(table)) {
    // Such a name cannot be a label value; it would only fail the gathering.
    StdLogf("Error getting row count for table {}: the table name is not valid UTF-8",
            platform::Quote(table));
    co_return;
  }
  // A count of this table already under way, in this scrape or another, is
  // shared; otherwise this coroutine counts and shares its result.
  auto& flights = RowCountFlights();
  auto joined = flights.Join(table);
  Result<int64_t> count = Fail("not counted");
  if (joined) {
    count = co_await joined->Wait();
  } else {
    count = co_await getTableRowCount(*pool, table);
    flights.Finish(table, count);
  }
  if (!count) {
    StdLogf("Error getting row count for table {}: {}", table, count.error());
    co_return;
  }
  counting->Store(table, *count);
}

}  // namespace

std::string RowCountQuery(std::string_view table) {
  std::string sql = "SELECT COUNT(*) FROM `";
  for (char c : table) {
    if (c == '`') sql.push_back('`');
    sql.push_back(c);
  }
  sql.push_back('`');
  return sql;
}

asio::awaitable<Result<std::vector<std::string>>> getNonSystemTables(Pool& pool,
                                                                     std::string db_name) {
  auto lease = co_await pool.Acquire();
  if (!lease) co_return Fail("failed to query tables: {}", lease.error());
  auto rows = co_await (*lease)->QueryTextColumn(std::string(kListTablesQuery), std::move(db_name));
  if (!rows) co_return Fail("failed to query tables: {}", rows.error());

  // A stream of rows that broke off early is not reported: the names read so
  // far are the list.
  std::vector<std::string> tables;
  tables.reserve(rows->values.size());
  for (auto& value : rows->values) {
    if (!value) co_return Fail("failed to scan table name: the value is NULL, not a text");
    tables.push_back(std::move(*value));
  }
  co_return tables;
}

asio::awaitable<Result<int64_t>> getTableRowCount(Pool& pool, std::string table) {
  const auto fail = [&table](const Error& cause) {
    return Fail("failed to query row count for table {}: {}", table, cause);
  };
  if (Stopping()) co_return fail(Error("the exporter is stopping"));
  auto lease = co_await pool.Acquire();
  if (!lease) co_return fail(lease.error());
  // A count that waited for a free connection while the process began to
  // stop is not started any more.
  if (Stopping()) co_return fail(Error("the exporter is stopping"));
  auto count = co_await (*lease)->QueryInt64(RowCountQuery(table));
  if (!count) co_return fail(count.error());
  co_return *count;
}

asio::awaitable<Result<std::map<std::string, int64_t>>> getTableRowCounts(
    std::shared_ptr<Pool> pool, std::string db_name) {
  auto tables = co_await getNonSystemTables(*pool, std::move(db_name));
  if (!tables) co_return Fail("failed to get non-system tables: {}", tables.error());
  if (tables->empty()) co_return std::map<std::string, int64_t>{};

  // One coroutine per table, all started at once; the wait counter holds them
  // all before the first starts, since a coroutine may finish at once.
  auto counting = std::make_shared<Counting>(tables->size());
  auto executor = co_await asio::this_coro::executor;
  for (auto& table : *tables) {
    asio::co_spawn(executor, countTable(pool, std::move(table), counting),
                   [counting](std::exception_ptr) { counting->Done(); });
  }
  co_await counting->finished.Wait();
  std::lock_guard lock(counting->mutex);
  co_return std::move(counting->counts);
}

size_t CountsInFlight() { return RowCountFlights().InFlight(); }

size_t CountWaiters(const std::string& table) { return RowCountFlights().Waiting(table); }

}  // namespace metrics
