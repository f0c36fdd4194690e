/*
 * Keeps the latest finished count per database and table in a nested map, under one mutex, judging
 * ages by the caller's `now`.
 */
#include "metrics/count_memory.h"

#include <iterator>

namespace metrics {

void CountMemory::Remember(const std::string& database, const std::string& table, Count count) {
  std::lock_guard lock(mutex_);
  auto [it, added] = databases_[database].try_emplace(table, count);
  // try_emplace leaves an existing entry untouched, so counts that arrive out of order are settled
  // here; on equal finish times the newcomer wins.
  if (!added && it->second.finished <= count.finished) it->second = count;
}

std::optional<CountMemory::Count> CountMemory::Recall(const std::string& database,
                                                      const std::string& table,
                                                      Clock::duration max_age,
                                                      Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto db = databases_.find(database);
  if (db == databases_.end()) return std::nullopt;
  auto it = db->second.find(table);
  // The bound is exclusive: with a max_age of 60 s, a count 59 s old is served, one of 60 s is
  // not.
  if (it == db->second.end() || now - it->second.finished >= max_age) return std::nullopt;
  return it->second;
}

void CountMemory::Forget(const std::string& database, Clock::duration max_age,
                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto db = databases_.find(database);
  if (db == databases_.end()) return;
  std::erase_if(db->second,
                [&](const auto& entry) { return now - entry.second.finished >= max_age; });
  // Remember's operator[] makes the inner map again when needed.
  if (db->second.empty()) databases_.erase(db);
}

}  // namespace metrics
