#pragma once

// Listing the base tables of one schema on a scrape's pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/schema_selection.h"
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

// How the tables are listed. The defaults send the listing as the prepared
// statement above, its parameter bound, with no time limit.
struct ListingOptions {
  // With a positive limit (db_count_timeout), the listing runs under the
  // limits of a count (TimeLimitedListing, ClientCountDeadline).
  platform::Duration limit{};
  // The listing as one plain text query, its parameter written into the text
  // as a quoted literal (SqlStringLiteral): a round trip and the server's
  // preparing of the statement less. For scrapes that count in batches.
  bool plain_text = false;
};

// `text` as an SQL string literal, whatever the server's sql_mode: in single
// quotes, each one inside doubled; as a hex literal of utf8mb4 when it holds
// a backslash, which only some modes take as an escape.
std::string SqlStringLiteral(std::string_view text);

// The base-table names of `db_name` in the order the server sends them.
// Errors: "failed to query tables: ...", "failed to scan table name: ...".
[[nodiscard]] boost::asio::awaitable<platform::Result<std::vector<std::string>>> getNonSystemTables(
    platform::mysql::Pool& pool, std::string db_name, ListingOptions options = {});

// The base tables of several schemas in one statement. Its one parameter is
// SchemaSelection::ListingParameter, a JSON array of schema names: the named
// schemas are kept. Each row is one table, named with its schema as
// "<characters of the schema>:<schema><table>", so that no character of
// either name can make two tables read alike.
inline constexpr std::string_view kListSchemaTablesQuery =
    "\n"
    "\t\tSELECT CONCAT(CHAR_LENGTH(table_schema), ':', table_schema, table_name)\n"
    "\t\tFROM information_schema.tables\n"
    "\t\tWHERE JSON_CONTAINS(?, JSON_QUOTE(table_schema))\n"
    "\t\t  AND table_type = 'BASE TABLE'\n"
    "\t";
// The same, but the schemas of the parameter are left out (with a pattern,
// the server's own), and all others listed.
inline constexpr std::string_view kListOtherSchemaTablesQuery =
    "\n"
    "\t\tSELECT CONCAT(CHAR_LENGTH(table_schema), ':', table_schema, table_name)\n"
    "\t\tFROM information_schema.tables\n"
    "\t\tWHERE NOT JSON_CONTAINS(?, JSON_QUOTE(table_schema))\n"
    "\t\t  AND table_type = 'BASE TABLE'\n"
    "\t";

// Listed tables, each with its schema.
struct SchemaTables {
  std::vector<std::string> schemas;  // each schema with a table listed, once
  std::vector<std::string> tables;
  std::vector<uint32_t> schema_of;  // for each table, its schema's index in `schemas`
};

// The base tables of the schemas `selection` admits, in the order the server
// sends them. Errors: "failed to query tables: ...", "failed to scan table
// name: ...".
[[nodiscard]] boost::asio::awaitable<platform::Result<SchemaTables>> getSchemaTables(
    platform::mysql::Pool& pool, const SchemaSelection& selection, ListingOptions options = {});

}  // namespace metrics
