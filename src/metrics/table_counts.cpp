#include "metrics/table_counts.h"

#include <algorithm>

#include "metrics/collector_state.h"
#include "metrics/count_batch.h"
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

// The tables of the scrape, listed and filtered: those of the one schema, or
// with several, of each chosen schema, every table with its schema.
asio::awaitable<Result<SchemaTables>> listTables(Pool& pool, const Database& database,
                                                 const CountOptions& options) {
  // A scrape that counts in batches lists in one round trip too.
  const ListingOptions listing{.limit = options.timeout, .plain_text = options.batch > 0};
  SchemaTables listed;
  if (options.schemas.Chosen()) {
    auto tables = co_await getSchemaTables(pool, options.schemas, listing);
    if (!tables) co_return platform::Fail(tables.error());
    listed = std::move(*tables);
  } else {
    auto tables = co_await getNonSystemTables(pool, database.schema, listing);
    if (!tables) co_return platform::Fail(tables.error());
    listed.tables = std::move(*tables);
  }
  if (options.filter.AdmitsAll()) co_return listed;
  size_t kept = 0;
  for (size_t i = 0; i < listed.tables.size(); ++i) {
    if (!options.filter.Admits(listed.tables[i])) continue;
    if (kept != i) {
      listed.tables[kept] = std::move(listed.tables[i]);
      if (!listed.schema_of.empty()) listed.schema_of[kept] = listed.schema_of[i];
    }
    ++kept;
  }
  listed.tables.resize(kept);
  if (!listed.schema_of.empty()) listed.schema_of.resize(kept);
  co_return listed;
}

}  // namespace

asio::awaitable<Result<TableCounts>> getTableRowCounts(std::shared_ptr<CollectorState> state,
                                                       std::shared_ptr<Pool> pool,
                                                       Database database, CountOptions options,
                                                       platform::Duration* listing_took,
                                                       std::shared_ptr<ScrapeAbandon> abandon) {
  // With several schemas this keys only the connections opened ahead: the
  // counts go by the database of each table's schema.
  std::string database_key = DatabaseKey(database);
  if (options.schemas.Chosen()) database_key.append("|").append(options.schemas.Key());
  const bool capped = pool->max_open() > 0;
  OpenConnectionsAhead(*pool, state->last_workers, database_key);
  const SteadyTime listing = state->clock();
  auto listed = co_await listTables(*pool, database, options);
  if (listing_took != nullptr) *listing_took = state->clock() - listing;
  if (!listed) co_return platform::Fail("failed to get non-system tables: {}", listed.error());
  std::vector<std::string> schema_keys;
  if (options.schemas.Chosen()) {
    schema_keys.reserve(listed->schemas.size());
    for (const std::string& schema : listed->schemas) {
      database.schema = schema;
      schema_keys.push_back(DatabaseKey(database));
    }
  }
  // Counts no scrape with this reuse age would serve go, with those of
  // tables dropped since; without reuse, all of this database's go.
  if (options.schemas.Chosen()) {
    for (const std::string& key : schema_keys) {
      state->memory.Forget(key, options.reuse, state->clock());
    }
  } else {
    state->memory.Forget(database_key, options.reuse, state->clock());
  }
  if (listed->tables.empty()) {
    if (capped) state->last_workers.Set(database_key, 0);
    co_return TableCounts{};
  }

  const size_t batch = options.batch;
  const size_t tables = listed->tables.size();
  const size_t workers =
      batch > 0 ? BatchWorkersFor(*pool, tables, batch) : workersFor(*pool, tables);
  const size_t ahead = countsAheadFor(*pool, options);
  auto counting = std::make_shared<Counting>(
      state, std::move(database_key), std::move(listed->tables), std::move(options), workers);
  counting->schemas = std::move(listed->schemas);
  counting->schema_keys = std::move(schema_keys);
  counting->schema_of = std::move(listed->schema_of);
  if (batch > 0) {
    StartBatchWorkers(pool, counting);
  } else {
    StartCountWorkers(pool, counting, ahead);
  }
  if (abandon) abandon->Track(counting);
  co_await counting->workers_done.Wait();
  if (capped) state->last_workers.Set(counting->database_key, counting->workers_on_connections);

  // Counts that ran elsewhere; each waiter gets its result once that count ends.
  co_await counting->CollectJoined();
  co_return counting->Served();
}

}  // namespace metrics
