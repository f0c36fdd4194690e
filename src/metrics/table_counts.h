#pragma once

// The counts of one scrape: the listing, then every admitted table counted.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/count_key.h"
#include "metrics/schema_selection.h"
#include "metrics/table_filter.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/mysql/pool.h"

namespace metrics {

struct CollectorState;
class ScrapeAbandon;

// How a scrape counts; the defaults count every listed table, without limit,
// every time.
struct CountOptions {
  // Each count runs under this limit, enforced by the server (see
  // TimeLimitedRowCountQuery) and, a little later, by the client; a count
  // that hits it fails. 0: no limit.
  platform::Duration timeout{};
  // A table whose last exact count finished less than this long ago is served
  // from memory without a query; a count that fails falls back on such a
  // count too. 0: every table is counted every time.
  platform::Duration reuse{};
  // Which of the listed tables are counted and reported at all.
  TableFilter filter;
  // When chosen, the schemas whose tables are listed, counted and reported
  // with their schema; otherwise only those of the database's one schema.
  SchemaSelection schemas;
  // Up to this many tables counted by one statement (see count_batch.h);
  // 0: one statement per table.
  size_t batch = 0;
};

// The count served for one table, and how long ago it was made: zero for a
// count made by this scrape (or by one it shared the count with).
struct TableCount {
  int64_t rows = 0;
  platform::Duration age{};
};

// The count served for one table of a scrape, with the table's schema when
// the scrape counts in several (otherwise empty).
struct CountedTable {
  std::string schema;
  std::string table;
  TableCount count;
};

// The counts of one scrape, one per table, sorted by schema and table name.
using TableCounts = std::vector<CountedTable>;

// Table name -> row count for every base table of `database.schema` (or of
// each schema `options.schemas` chose) that `options.filter` admits and whose count succeeded (or
// was served from memory, see CountOptions). Without a limit on the pool's connections every table
// is counted at once, each in its own coroutine on the pool's executor; with a limit, as many
// coroutines as connections count the tables one after another, each with a few counts sent ahead
// on its connection (none with a time limit on each count). With `options.batch`, each statement
// counts up to that many tables (see StartBatchWorkers). A count of the same table of the same
// database already under way (in this or an overlapping scrape of the same collector, `state`) is
// shared rather than repeated. A failed count is logged and the table left out. Error, only when
// the tables cannot be listed: "failed to get non-system tables: ...". `listing_took`, when given,
// receives how long the listing took. Once `abandon` (when given) fires, the counting stops, but
// for counts another scrape waits for.
[[nodiscard]] boost::asio::awaitable<platform::Result<TableCounts>> getTableRowCounts(
    std::shared_ptr<CollectorState> state, std::shared_ptr<platform::mysql::Pool> pool,
    Database database, CountOptions options = {}, platform::Duration* listing_took = nullptr,
    std::shared_ptr<ScrapeAbandon> abandon = nullptr);

}  // namespace metrics
