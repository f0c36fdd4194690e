#pragma once

// Listing and counting the tables of one schema on a scrape's pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// The base-table names of `db_name` in the order the server sends them.
// Errors: "failed to query tables: ...", "failed to scan table name: ...".
[[nodiscard]] boost::asio::awaitable<platform::Result<std::vector<std::string>>> getNonSystemTables(
    platform::mysql::Pool& pool, std::string db_name);

// The exact row count of one table. Error: "failed to query row count for
// table <table>: ...".
[[nodiscard]] boost::asio::awaitable<platform::Result<int64_t>> getTableRowCount(
    platform::mysql::Pool& pool, std::string table);

// Table name -> row count for every base table of `db_name` whose count
// succeeded. Without a limit on the pool's connections every table is counted
// at once, each in its own coroutine on the caller's executor; with a limit,
// as many coroutines as connections count the tables one after another. A
// count already under way for the same table name (in this or an overlapping
// scrape) is shared rather than repeated. A failed count is logged and the
// table left out. Error, only when the tables cannot be listed: "failed to
// get non-system tables: ...".
[[nodiscard]] boost::asio::awaitable<platform::Result<std::map<std::string, int64_t>>>
getTableRowCounts(std::shared_ptr<platform::mysql::Pool> pool, std::string db_name);

// How many table names have a count under way in the whole process, and how
// many counting coroutines wait for the count of `table`.
size_t CountsInFlight();
size_t CountWaiters(const std::string& table);

}  // namespace metrics
