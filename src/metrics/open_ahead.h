#pragma once

// Connections opened while the tables are listed, so that every counting
// worker of a scrape with a limit on connections has its connection logged
// in when the counting starts, rather than the second one starting its login
// only then.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/mysql/pool.h"

namespace metrics {

// How many connections the last scrape of a database counted on: none when
// it served every table from memory. Only the last database is kept: the
// settings name one, and a scrape that finds another opens nothing ahead.
// Safe for concurrent use.
class LastWorkers {
 public:
  size_t Of(std::string_view database_key) const;
  void Set(std::string_view database_key, size_t workers);

 private:
  mutable std::mutex mutex_;
  std::string database_key_;
  size_t workers_ = 0;
};

// With a limit on the pool's connections, starts the logins of as many as
// the last scrape of the database counted on (up to what the pool keeps
// free, and beyond the one the listing takes). Without one, each table gets
// a connection of its own when its count starts, so none is opened ahead.
void OpenConnectionsAhead(platform::mysql::Pool& pool, const LastWorkers& last,
                          std::string_view database_key);

}  // namespace metrics
