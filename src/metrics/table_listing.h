#pragma once

// Listing the base tables of one schema on a scrape's pool.

#include <boost/asio/awaitable.hpp>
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

// The base-table names of `db_name` in the order the server sends them.
// Errors: "failed to query tables: ...", "failed to scan table name: ...".
[[nodiscard]] boost::asio::awaitable<platform::Result<std::vector<std::string>>> getNonSystemTables(
    platform::mysql::Pool& pool, std::string db_name);

}  // namespace metrics
