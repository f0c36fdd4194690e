/*
 * Builds the counting statement for a table and runs it on a leased connection. CountOn first has
 * LeaseForCounts check or acquire the lease, then builds the query for that connection, sends it
 * and wraps a failure with the table's name. The lease belongs to the caller, so one connection
 * can serve many tables in turn. The stop is checked before and after each wait for a connection,
 * and again when a query fails.
 */
#include "metrics/row_count.h"

#include <utility>

#include "metrics/count_time_limit.h"
#include "metrics/log_text.h"

namespace metrics {

namespace asio = boost::asio;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::mysql::Pool;

namespace {

bool stopping(const LiveScrapes* live) { return live != nullptr && live->Stopping(); }

}  // namespace

std::string RowCountQuery(std::string_view table) {
  std::string sql;
  AssignRowCountQuery(sql, table);
  return sql;
}

void AppendIdentifier(std::string& sql, std::string_view name) {
  sql.push_back('`');
  if (name.find('`') == std::string_view::npos) {
    sql.append(name);
  } else {
    for (char c : name) {
      // The name a`b becomes `a``b`; a single backtick inside would end the identifier early.
      if (c == '`') sql.push_back('`');
      sql.push_back(c);
    }
  }
  sql.push_back('`');
}

void AssignRowCountQuery(std::string& sql, std::string_view table) {
  AssignRowCountQuery(sql, {}, table);
}

void AssignRowCountQuery(std::string& sql, std::string_view schema, std::string_view table) {
  constexpr std::string_view kHead = "SELECT COUNT(*) FROM ";
  sql.clear();
  // The 5 covers four backticks and the dot. Doubled backticks can exceed it, and the string then
  // grows as usual.
  sql.reserve(kHead.size() + schema.size() + table.size() + 5);
  sql.append(kHead);
  if (!schema.empty()) {
    AppendIdentifier(sql, schema);
    sql.push_back('.');
  }
  AppendIdentifier(sql, table);
}

Error StoppingError() { return Error("the exporter is stopping", platform::ErrorCode::kClosed); }

Error CountFailure(const std::string& table, const Error& cause) {
  return cause.Wrap(fmt::format("failed to query row count for table {}", LoggedName(table)));
}

asio::awaitable<Result<void>> LeaseForCounts(Pool& pool, std::optional<Pool::Lease>& lease,
                                             const LiveScrapes* live) {
  if (stopping(live)) co_return Fail(StoppingError());
  // A broken connection is let go before Acquire, so that the scrape does not hold it while it
  // waits for another.
  if (lease && (*lease)->broken()) lease.reset();
  if (!lease) {
    auto acquired = co_await pool.Acquire();
    // An interrupted pool can fail the wait, so the stop is checked first and named as the cause.
    if (!acquired && stopping(live)) co_return Fail(StoppingError());
    if (!acquired) co_return Fail(acquired.error());
    lease.emplace(std::move(*acquired));
    // A count that waited for a free connection while the process began to
    // stop is not started any more.
    if (stopping(live)) co_return Fail(StoppingError());
  }
  co_return Result<void>{};
}

void AssignCountQuery(std::string& sql, std::string_view schema, std::string_view table,
                      platform::Duration limit, const platform::mysql::Connection& connection) {
  if (limit > platform::Duration::zero()) {
    sql = TimeLimitedRowCountQuery(schema, table, limit, connection.IsMariaDB());
  } else {
    AssignRowCountQuery(sql, schema, table);
  }
}

platform::Duration AnswerDeadline(platform::Duration limit) {
  return limit > platform::Duration::zero() ? ClientCountDeadline(limit)
                                            : platform::Duration::zero();
}

asio::awaitable<Result<int64_t>> CountOn(Pool& pool, std::optional<Pool::Lease>& lease,
                                         const std::string& table, platform::Duration timeout,
                                         const LiveScrapes* live) {
  co_return co_await CountOn(pool, lease, {}, table, timeout, live, table);
}

// The views and references are not copied into the coroutine, so what they refer to must live
// until the count is awaited to its end.
asio::awaitable<Result<int64_t>> CountOn(Pool& pool, std::optional<Pool::Lease>& lease,
                                         std::string_view schema, std::string_view table,
                                         platform::Duration timeout, const LiveScrapes* live,
                                         const std::string& named) {
  if (auto leased = co_await LeaseForCounts(pool, lease, live); !leased) {
    co_return Fail(CountFailure(named, leased.error()));
  }
  std::string sql;
  // Needs the lease first: the form of a time-limited query depends on whether this connection's
  // server is MariaDB.
  AssignCountQuery(sql, schema, table, timeout, **lease);
  auto count = co_await (*lease)->QueryInt64(std::move(sql), AnswerDeadline(timeout));
  // A count cut short by the stop says so, rather than what the cut did to
  // the connection.
  if (!count && stopping(live)) co_return Fail(CountFailure(named, StoppingError()));
  if (!count) co_return Fail(CountFailure(named, count.error()));
  co_return *count;
}

// Takes `table` by value, so the coroutine owns the name while it is suspended. The lease is local
// and ends with the call; the zero timeout means no limit and no deadline.
asio::awaitable<Result<int64_t>> getTableRowCount(Pool& pool, std::string table) {
  std::optional<Pool::Lease> lease;
  co_return co_await CountOn(pool, lease, table, platform::Duration::zero(), nullptr);
}

}  // namespace metrics
