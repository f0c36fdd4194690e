#pragma once

// Counting the rows of one table on a connection of a scrape's pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/live_scrapes.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/mysql/pool.h"

namespace metrics {

// The count of all rows of `table`, named as a quoted identifier without a
// schema, so it resolves in the connection's default database.
std::string RowCountQuery(std::string_view table);
// RowCountQuery into `sql`, whose room is reused from one table to the next.
void AssignRowCountQuery(std::string& sql, std::string_view table);
// The same, but with a `schema`, the table named with it (both quoted), so
// that it resolves whatever the connection's default database; an empty
// schema names the table alone.
void AssignRowCountQuery(std::string& sql, std::string_view schema, std::string_view table);

// Appends `name` as a quoted identifier: in backticks, each backtick in it
// doubled.
void AppendIdentifier(std::string& sql, std::string_view name);

// The exact row count of one table. Error: "failed to query row count for
// table <table>: ...".
[[nodiscard]] boost::asio::awaitable<platform::Result<int64_t>> getTableRowCount(
    platform::mysql::Pool& pool, std::string table);

// What a count cut short by the stop fails with.
platform::Error StoppingError();

// A count of `table` that failed for `cause`: "failed to query row count for
// table <table>: <cause>", the name as LoggedName shows it.
platform::Error CountFailure(const std::string& table, const platform::Error& cause);

// Makes sure `lease` holds a connection fit for a count: the one it holds
// unless a failure broke it, or else one acquired now. Fails with
// StoppingError once `live` stops.
[[nodiscard]] boost::asio::awaitable<platform::Result<void>> LeaseForCounts(
    platform::mysql::Pool& pool, std::optional<platform::mysql::Pool::Lease>& lease,
    const LiveScrapes* live);

// The query that counts `table` (of `schema`, when it is not empty) on
// `connection` into `sql`, under `limit` when it is positive.
void AssignCountQuery(std::string& sql, std::string_view schema, std::string_view table,
                      platform::Duration limit, const platform::mysql::Connection& connection);

// How long the client waits for the answer to a count under `limit`: no
// limit, no deadline.
platform::Duration AnswerDeadline(platform::Duration limit);

// The count of one table on `lease`, acquired when it holds none (first use,
// or the last one broke), under `timeout` when it is positive. `live`, when
// given, cuts it short at the stop.
[[nodiscard]] boost::asio::awaitable<platform::Result<int64_t>> CountOn(
    platform::mysql::Pool& pool, std::optional<platform::mysql::Pool::Lease>& lease,
    const std::string& table, platform::Duration timeout, const LiveScrapes* live);
// The same for `table` of `schema` (none when empty), its failure naming it
// as `named`.
[[nodiscard]] boost::asio::awaitable<platform::Result<int64_t>> CountOn(
    platform::mysql::Pool& pool, std::optional<platform::mysql::Pool::Lease>& lease,
    std::string_view schema, std::string_view table, platform::Duration timeout,
    const LiveScrapes* live, const std::string& named);

}  // namespace metrics
