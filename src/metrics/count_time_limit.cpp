#include "metrics/count_time_limit.h"

#include <fmt/format.h>

#include <chrono>

#include "metrics/row_count.h"

namespace metrics {

namespace {

namespace chrono = std::chrono;

// lock_wait_timeout takes whole seconds; 0 would mean "do not wait at all".
int64_t LockWaitSeconds(platform::Duration limit) {
  const auto seconds = chrono::ceil<chrono::seconds>(limit).count();
  return seconds < 1 ? 1 : seconds;
}

}  // namespace

std::string TimeLimitedRowCountQuery(std::string_view table, platform::Duration limit,
                                     bool mariadb) {
  return TimeLimitedRowCountQuery({}, table, limit, mariadb);
}

std::string TimeLimitedRowCountQuery(std::string_view schema, std::string_view table,
                                     platform::Duration limit, bool mariadb) {
  std::string count;
  AssignRowCountQuery(count, schema, table);
  return TimeLimitedSelect(count, limit, mariadb);
}

std::string TimeLimitedSelect(std::string_view select, platform::Duration limit, bool mariadb) {
  if (limit <= platform::Duration::zero()) return std::string(select);
  const int64_t lock_wait = LockWaitSeconds(limit);
  if (mariadb) {
    // max_statement_time takes seconds with a fraction, to the microsecond.
    const auto micros = chrono::ceil<chrono::microseconds>(limit).count();
    return fmt::format("SET STATEMENT max_statement_time={}.{:06}, lock_wait_timeout={} FOR {}",
                       micros / 1000000, micros % 1000000, lock_wait, select);
  }
  // MAX_EXECUTION_TIME takes whole milliseconds, and 0 would mean no limit.
  auto millis = chrono::ceil<chrono::milliseconds>(limit).count();
  if (millis < 1) millis = 1;
  constexpr std::string_view kSelect = "SELECT ";
  return fmt::format("SELECT /*+ MAX_EXECUTION_TIME({}) SET_VAR(lock_wait_timeout={}) */ {}",
                     millis, lock_wait, select.substr(kSelect.size()));
}

std::string TimeLimitedListing(std::string_view listing, platform::Duration limit, bool mariadb) {
  if (limit <= platform::Duration::zero()) return std::string(listing);
  const size_t select = listing.find_first_not_of(" \t\r\n");
  return TimeLimitedSelect(listing.substr(select == std::string_view::npos ? 0 : select), limit,
                           mariadb);
}

platform::Duration ClientCountDeadline(platform::Duration limit) {
  // A second, or a tenth of a long limit, for the server's error to arrive.
  const platform::Duration grace = std::max<platform::Duration>(chrono::seconds(1), limit / 10);
  return limit + grace;
}

}  // namespace metrics
