#include "metrics/table_counts.h"

#include <algorithm>

#include "metrics/collector_state.h"
#include "metrics/count_worker.h"
#include "metrics/open_ahead.h"
#include "metrics/scrape_abandon.h"
#include "metrics/table_listing.h"

namespace metrics {

namespace asio = boost::asio;
using platform::Result;
using platform::mysql::Pool;

namespace {

// Without a limit on connections, every table is counted at once, each by a
// worker of its own. With one, as many workers as connections go through the
// list, each on its one connection: a table costs a query, not a suspended
// coroutine and a wait for the pool.
size_t workersFor(const Pool& pool, size_t tables) {
  return pool.max_open() > 0 ? std::min(tables, static_cast<size_t>(pool.max_open())) : tables;
}

// Counts are sent ahead only when there are few connections (without a limit
// each has a table of its own), and not when each has a time limit: the
// client's deadline for an answer would run while the count still waited
// behind others at the server.
size_t countsAheadFor(const Pool& pool, const CountOptions& options) {
  return pool.max_open() > 0 && options.timeout <= platform::Duration::zero() ? kCountsAhead : 1;
}

}  // namespace

asio::awaitable<Result<TableCounts>> getTableRowCounts(std::shared_ptr<CollectorState> state,
                                                       std::shared_ptr<Pool> pool,
                                                       Database database, CountOptions options,
                                                       platform::Duration* listing_took,
                                                       std::shared_ptr<ScrapeAbandon> abandon) {
  std::string database_key = DatabaseKey(database);
  const bool capped = pool->max_open() > 0;
  OpenConnectionsAhead(*pool, state->last_workers, database_key);
  const SteadyTime listing = state->clock();
  auto tables = co_await getNonSystemTables(*pool, database.schema);
  if (listing_took != nullptr) *listing_took = state->clock() - listing;
  if (!tables) co_return platform::Fail("failed to get non-system tables: {}", tables.error());
  if (!options.filter.AdmitsAll()) {
    std::erase_if(*tables, [&](const std::string& table) { return !options.filter.Admits(table); });
  }
  // Counts no scrape with this reuse age would serve go, with those of
  // tables dropped since; without reuse, all of this database's go.
  state->memory.Forget(database_key, options.reuse, state->clock());
  if (tables->empty()) {
    if (capped) state->last_workers.Set(database_key, 0);
    co_return TableCounts{};
  }

  const size_t workers = workersFor(*pool, tables->size());
  const size_t ahead = countsAheadFor(*pool, options);
  auto counting = std::make_shared<Counting>(state, std::move(database_key), std::move(*tables),
                                             std::move(options), workers);
  StartCountWorkers(pool, counting, ahead);
  if (abandon) abandon->Track(counting);
  co_await counting->workers_done.Wait();
  if (capped) state->last_workers.Set(counting->database_key, counting->workers_on_connections);

  // Counts that ran elsewhere; each waiter gets its result once that count ends.
  co_await counting->CollectJoined();
  co_return counting->Served();
}

}  // namespace metrics
