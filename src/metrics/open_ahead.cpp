/*
 * Remembers the worker count of the last database set, and uses it to start logins before the next
 * scrape of that database counts.
 */
#include "metrics/open_ahead.h"

#include <algorithm>

namespace metrics {

size_t LastWorkers::Of(std::string_view database_key) const {
  std::lock_guard lock(mutex_);
  return database_key_ == database_key ? workers_ : 0;
}

void LastWorkers::Set(std::string_view database_key, size_t workers) {
  std::lock_guard lock(mutex_);
  if (database_key_ != database_key) database_key_.assign(database_key);
  workers_ = workers;
}

void OpenConnectionsAhead(platform::mysql::Pool& pool, const LastWorkers& last,
                          std::string_view database_key) {
  if (pool.max_open() <= 0) return;
  // The pool keeps the one it listed on and up to kMaxIdleConnections more.
  const size_t open_ahead = std::min(last.Of(database_key),
                                     static_cast<size_t>(platform::mysql::kMaxIdleConnections) + 1);
  // 0 (another database, or none counted) and 1 need no login beyond the listing's. If
  // kMaxIdleConnections were 2, 5 workers would give min(5, 3) = 3.
  if (open_ahead > 1) pool.OpenAhead(static_cast<int>(open_ahead));
}

}  // namespace metrics
