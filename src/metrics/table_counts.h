#pragma once

// Listing and counting the tables of one schema on a scrape's pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/table_filter.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/mysql/pool.h"

namespace metrics {

// The base tables of one schema; its one parameter is the schema name.
inline constexpr std::string_view kListTablesQuery =
    "\n"
    "\t\tSELECT table_name\n"
    "\t\tFROM information_schema.tables\n"
    "\t\tWHERE table_schema = ?\n"
    "\t\t  AND table_type = 'BASE TABLE'\n"
    "\t";

// The count of all rows of `table`, named as a quoted identifier without a
// schema, so it resolves in the connection's default database.
std::string RowCountQuery(std::string_view table);
// RowCountQuery into `sql`, whose room is reused from one table to the next.
void AssignRowCountQuery(std::string& sql, std::string_view table);

// The base-table names of `db_name` in the order the server sends them.
// Errors: "failed to query tables: ...", "failed to scan table name: ...".
[[nodiscard]] boost::asio::awaitable<platform::Result<std::vector<std::string>>> getNonSystemTables(
    platform::mysql::Pool& pool, std::string db_name);

// The exact row count of one table. Error: "failed to query row count for
// table <table>: ...".
[[nodiscard]] boost::asio::awaitable<platform::Result<int64_t>> getTableRowCount(
    platform::mysql::Pool& pool, std::string table);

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
};

// The count served for one table, and how long ago it was made: zero for a
// count made by this scrape (or by one it shared the count with).
struct TableCount {
  int64_t rows = 0;
  platform::Duration age{};
};

// The database a scrape counts in: the server, the account and the schema.
struct Database {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string schema;
};

// The key under which overlapping scrapes share the count of `table`: only a
// count of the same table in the same schema, on the same server and for the
// same account, is shared. Every part is length-prefixed, so no two
// different databases or tables give one key.
std::string CountKey(const Database& database, std::string_view table);
// The part of every CountKey that names the database.
std::string DatabaseKey(const Database& database);
// CountKey from the database's DatabaseKey (made once for many tables) into
// `key`, whose room is reused from one table to the next.
void AssignCountKey(std::string& key, std::string_view database_key, std::string_view table);

// The counts of one scrape, one per table, sorted by table name.
using TableCounts = std::vector<std::pair<std::string, TableCount>>;

// Table name -> row count for every base table of `database.schema` that
// `options.filter` admits and whose count succeeded (or was served from
// memory, see CountOptions). Without a limit on the pool's connections every table is
// counted at once, each in its own coroutine on the caller's executor; with a
// limit, as many coroutines as connections count the tables one after
// another, each with a few counts sent ahead on its connection (none with a
// time limit on each count). A count of the same table of the same database
// already under way (in this or an overlapping scrape) is shared rather than
// repeated. A failed count is logged and the table left out. Error, only when
// the tables cannot be listed: "failed to get non-system tables: ...".
[[nodiscard]] boost::asio::awaitable<platform::Result<TableCounts>> getTableRowCounts(
    std::shared_ptr<platform::mysql::Pool> pool, Database database, CountOptions options = {});

// How many counts are under way in the whole process, and how many counting
// coroutines wait for the count under `key` (a CountKey).
size_t CountsInFlight();
size_t CountWaiters(const std::string& key);

}  // namespace metrics
