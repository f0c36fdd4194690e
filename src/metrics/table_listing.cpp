#include "metrics/table_listing.h"

#include <charconv>
#include <map>
#include <utility>

#include "metrics/count_time_limit.h"
#include "platform/core/quote.h"

namespace metrics {

std::string SqlStringLiteral(std::string_view text) {
  std::string literal;
  if (text.find('\\') != std::string_view::npos) {
    // Hex digits need no escape in any mode; the introducer makes the bytes
    // text of the connection's character set rather than a binary string.
    constexpr char kDigits[] = "0123456789abcdef";
    literal.reserve(12 + 2 * text.size());
    literal.append("_utf8mb4 X'");
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      literal.push_back(kDigits[byte >> 4]);
      literal.push_back(kDigits[byte & 0xF]);
    }
    literal.push_back('\'');
    return literal;
  }
  literal.reserve(text.size() + 2);
  literal.push_back('\'');
  for (const char c : text) {
    if (c == '\'') literal.push_back('\'');
    literal.push_back(c);
  }
  literal.push_back('\'');
  return literal;
}

namespace {

// Runs `listing` with its one parameter on a connection of `pool`, as
// `options` say.
boost::asio::awaitable<platform::Result<platform::mysql::TextRows>> runListing(
    platform::mysql::Pool& pool, std::string_view listing, std::string param,
    const ListingOptions& options) {
  auto lease = co_await pool.Acquire();
  if (!lease) co_return platform::Fail(lease.error());
  const bool limited = options.limit > platform::Duration::zero();
  const platform::Duration deadline =
      limited ? ClientCountDeadline(options.limit) : platform::Duration::zero();
  if (!options.plain_text) {
    co_return co_await (*lease)->QueryTextColumn(
        TimeLimitedListing(listing, options.limit, (*lease)->IsMariaDB()), std::move(param),
        deadline);
  }
  // The listings hold one parameter, and no other question mark.
  const size_t mark = listing.find('?');
  std::string sql(listing.substr(0, mark));
  sql.append(SqlStringLiteral(param)).append(listing.substr(mark + 1));
  co_return co_await (*lease)->QueryTextRows(
      TimeLimitedListing(sql, options.limit, (*lease)->IsMariaDB()), deadline);
}

}  // namespace

boost::asio::awaitable<platform::Result<std::vector<std::string>>> getNonSystemTables(
    platform::mysql::Pool& pool, std::string db_name, ListingOptions options) {
  auto rows = co_await runListing(pool, kListTablesQuery, std::move(db_name), options);
  if (!rows) co_return platform::Fail("failed to query tables: {}", rows.error());

  // A stream of rows that broke off early is not reported: the names read so
  // far are the list.
  std::vector<std::string> tables;
  tables.reserve(rows->values.size());
  for (auto& value : rows->values) {
    if (!value) {
      co_return platform::Fail("failed to scan table name: the value is NULL, not a text");
    }
    tables.push_back(std::move(*value));
  }
  co_return tables;
}

namespace {

// Splits "<n>:<schema><table>", where n counts the schema's characters (code
// points of UTF-8), into the two names. False when the value has not that form.
bool splitQualified(std::string_view value, std::string_view& schema, std::string_view& table) {
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  size_t characters = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + colon, characters);
  if (ec != std::errc() || end != value.data() + colon) return false;
  const std::string_view rest = value.substr(colon + 1);
  size_t at = 0;
  // Every byte that does not continue a UTF-8 sequence starts a character.
  for (size_t seen = 0; seen < characters; ++at) {
    if (at == rest.size()) return false;
    if ((static_cast<unsigned char>(rest[at]) & 0xC0) != 0x80) ++seen;
  }
  while (at < rest.size() && (static_cast<unsigned char>(rest[at]) & 0xC0) == 0x80) ++at;
  schema = rest.substr(0, at);
  table = rest.substr(at);
  return true;
}

}  // namespace

boost::asio::awaitable<platform::Result<SchemaTables>> getSchemaTables(
    platform::mysql::Pool& pool, const SchemaSelection& selection, ListingOptions options) {
  const std::string_view sql =
      selection.ByName() ? kListSchemaTablesQuery : kListOtherSchemaTablesQuery;
  auto rows = co_await runListing(pool, sql, selection.ListingParameter(), options);
  if (!rows) co_return platform::Fail("failed to query tables: {}", rows.error());

  SchemaTables listed;
  listed.tables.reserve(rows->values.size());
  listed.schema_of.reserve(rows->values.size());
  std::map<std::string, uint32_t, std::less<>> index;
  for (auto& value : rows->values) {
    if (!value) {
      co_return platform::Fail("failed to scan table name: the value is NULL, not a text");
    }
    std::string_view schema, table;
    if (!splitQualified(*value, schema, table)) {
      co_return platform::Fail(
          "failed to scan table name: {} is not a length, a colon, a schema and a table",
          platform::Quote(*value));
    }
    if (!selection.Admits(schema)) continue;
    auto found = index.find(schema);
    if (found == index.end()) {
      found =
          index.emplace(std::string(schema), static_cast<uint32_t>(listed.schemas.size())).first;
      listed.schemas.emplace_back(schema);
    }
    listed.schema_of.push_back(found->second);
    listed.tables.emplace_back(table);
  }
  co_return listed;
}

}  // namespace metrics
