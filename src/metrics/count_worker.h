#pragma once

// The counting of one scrape: the listed tables, handed out one at a time to
// workers that each count on one connection, with a few counts sent ahead.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/collector_state.h"
#include "metrics/table_counts.h"
#include "platform/core/latch.h"
#include "platform/mysql/pool.h"

namespace metrics {

// How many counts a worker keeps sent ahead on its connection when nothing
// limits a count's time. The server goes from one count to the next without
// waiting for our next query, and a wake-up here reads what answers have
// come: a count then costs both sides less time and CPU. A table that keeps
// its count waiting (a lock, a huge table) holds up the answers behind it,
// which the scrape waits for anyway.
inline constexpr size_t kCountsAhead = 16;

// One scrape's counting: the listed tables, handed out one at a time to its
// workers, and what they found, in a slot per table.
struct Counting {
  using Flights = platform::SingleFlight<platform::Result<int64_t>>;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // `going` is how many workers go through the list and count down
  // `workers_done`: all of them are counted before the first starts, since
  // one may finish at once.
  Counting(std::shared_ptr<CollectorState> shared, std::string key, std::vector<std::string> listed,
           CountOptions how, size_t going);

  // The index of the next table no worker has taken yet, or kNone once all
  // are taken.
  size_t Take();
  // How many tables no worker has taken yet.
  size_t Untaken() const;

  // A count of table `i` made now, by this scrape or one it shared the count
  // with. A failed one is logged, and replaced by a count from memory when
  // one is young enough. `took`: how long the server took on it, for a count
  // this scrape made itself.
  void Report(size_t i, const platform::Result<int64_t>& count,
              std::optional<platform::Duration> took = std::nullopt);

  // Only the worker that took table `i`, or the scrape once every worker
  // has ended, fills its slot: the slots need no lock.
  void Serve(size_t i, TableCount count) { found[i] = count; }

  // The tables served, with their counts, sorted by name. Once every worker
  // and every shared count has ended; takes the names.
  TableCounts Served();

  // The table's count from memory, when counts are reused and it is young enough.
  std::optional<TableCount> Recall(const std::string& table) const;
  // Files a count this scrape made, for later scrapes to reuse.
  void Remember(const std::string& table, const platform::Result<int64_t>& count) const;

  // Table `i`, whose count another worker or scrape was already running.
  void Join(size_t i, std::shared_ptr<Flights::Waiter> waiter);

  const std::shared_ptr<CollectorState> state;
  const std::string database_key;
  std::vector<std::string> tables;
  // The count served for each table, at its index in `tables`.
  std::vector<std::optional<TableCount>> found;
  const CountOptions options;
  const size_t workers;  // how many go through the list
  std::atomic<size_t> next{0};
  // How many workers counted on a connection at all: none where every table
  // was served from memory.
  std::atomic<size_t> workers_on_connections{0};
  // Counted down by each worker as it ends; the last one wakes the scrape.
  platform::Latch workers_done;

  std::mutex mutex;
  // Tables (by index) whose count another worker or scrape was already running.
  std::vector<std::pair<size_t, std::shared_ptr<Flights::Waiter>>> joined;
};

// Starts `counting->workers` workers on the pool's executor, each counting
// tables one after another on one connection until none is left, up to
// `ahead` of them sent before the first answer is read. A table whose count
// is already under way, in this scrape or another, is joined instead; the
// scrape collects those results once `counting->workers_done` is released.
void StartCountWorkers(std::shared_ptr<platform::mysql::Pool> pool,
                       std::shared_ptr<Counting> counting, size_t ahead);

}  // namespace metrics
