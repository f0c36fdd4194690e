#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace metrics {

// The last exact count of each table, kept so that later scrapes may serve it
// instead of counting again. Counts are filed by database (a key naming the
// server, port, account and schema) and table, never by table name alone.
// Safe for concurrent use.
class CountMemory {
 public:
  using Clock = std::chrono::steady_clock;

  struct Count {
    int64_t rows = 0;
    Clock::time_point finished{};  // when the count finished
  };

  // Files a count that finished at `finished`, unless a later one is filed.
  void Remember(const std::string& database, const std::string& table, Count count);

  // The count filed for the table if it finished less than `max_age` before
  // `now`.
  std::optional<Count> Recall(const std::string& database, const std::string& table,
                              Clock::duration max_age, Clock::time_point now) const;

  // Drops the database's counts that finished `max_age` or longer before
  // `now`: no scrape with that age would serve them. Tables that were dropped
  // or left out since go with them.
  void Forget(const std::string& database, Clock::duration max_age, Clock::time_point now);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Count, std::less<>>, std::less<>> databases_;
};

}  // namespace metrics
