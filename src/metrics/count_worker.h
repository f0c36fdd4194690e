#pragma once

// The counting of one scrape: the listed tables, handed out one at a time to
// workers that each count on one connection, with a few counts sent ahead.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// One worker's lead of shared counts (see FlightLeader): stopped once its
// scrape's client has gone and no other scrape waits for them. Stopping
// interrupts the connection the worker counts on, so that a count waiting on
// the server (for a lock, say) fails now and the server ends its session,
// and the worker leases no other. Safe for concurrent use.
class CountLead final : public platform::FlightLeader {
 public:
  void Stop() override;
  bool stopped() const;
  // The connection the worker counts on from now, or nullptr before it
  // lets go of one (returns or drops its lease). False, and nothing kept,
  // once stopped.
  bool Use(platform::mysql::Connection* connection);

 private:
  mutable std::mutex mutex_;
  platform::mysql::Connection* connection_ = nullptr;
  bool stopped_ = false;
};

// One scrape's counting: the listed tables, handed out one at a time to its
// workers, and what they found, in a slot per table.
struct Counting : std::enable_shared_from_this<Counting> {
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

  // Table `i`'s count from memory, when counts are reused and it is young
  // enough.
  std::optional<TableCount> Recall(size_t i) const;
  // Files a count of table `i` this scrape made, for later scrapes to reuse.
  void Remember(size_t i, const platform::Result<int64_t>& count) const;

  // The key of table `i`'s database: with several schemas, its schema's.
  const std::string& DatabaseKeyOf(size_t i) const {
    return schema_of.empty() ? database_key : schema_keys[schema_of[i]];
  }
  // The schema that table `i`'s count names; empty with one schema, whose
  // tables the counts name alone.
  std::string_view SchemaOf(size_t i) const {
    return schema_of.empty() ? std::string_view() : std::string_view(schemas[schema_of[i]]);
  }
  // Table `i` as the log names it: with several schemas, "<schema>.<table>".
  std::string Named(size_t i) const;

  // Table `i`, whose count another worker or scrape was already running
  // under `key`. With a time limit on counts, this scrape waits for it at
  // most that long from now, on a timer of `executor`.
  void Join(size_t i, std::string key, std::shared_ptr<Flights::Waiter> waiter,
            const boost::asio::any_io_executor& executor);
  // Once every worker has ended: the counts joined, each reported when it
  // ends (or when this scrape stops waiting for it).
  boost::asio::awaitable<void> CollectJoined();

  // The scrape's client has gone: no further table is taken, the counts
  // joined are waited for no more, and the workers' counts go on only while
  // another scrape waits for them. Safe from any thread, at any time.
  void Abandon();
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

  // Takes listed tables until one needs a count of the caller, who then
  // leads it under `key` in the shared-count group (with `spare` as the
  // group's entry, `lead` as its leader) and must EndCount it; the tables
  // served from memory, joined (waited for on `executor`) or left out on the
  // way are dealt with here. Its index, or kNone once none is left or the
  // scrape was abandoned.
  size_t TakeToCount(std::string& key, Flights::Spare* spare,
                     const std::shared_ptr<CountLead>& lead,
                     const boost::asio::any_io_executor& executor);
  // Ends the count of table `i` that the caller led under `key`: filed for
  // later scrapes, handed to the scrapes that joined it, and served (see
  // Report; `took` as there).
  void EndCount(size_t i, std::string_view key, Flights::Spare* spare,
                const std::shared_ptr<CountLead>& lead, const platform::Result<int64_t>& count,
                platform::Duration took);

  const std::shared_ptr<CollectorState> state;
  const std::string database_key;
  std::vector<std::string> tables;
  // With several schemas (empty otherwise): each listed schema, the key of
  // its database, and for each table its schema's index.
  std::vector<std::string> schemas;
  std::vector<std::string> schema_keys;
  std::vector<uint32_t> schema_of;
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

  // One for each worker, made before the workers start.
  std::vector<std::shared_ptr<CountLead>> leads;

  // A table whose count another worker or scrape was already running.
  struct Joined {
    size_t index = 0;
    std::string key;
    std::shared_ptr<Flights::Waiter> waiter;
    std::shared_ptr<boost::asio::steady_timer> limit;  // with a time limit only
  };
  std::mutex mutex;
  std::vector<Joined> joined;

 private:
  // Stops waiting for a joined count, which then ends with `cause`.
  void leave(const Joined& joined, const platform::Error& cause);

  std::atomic<bool> abandoned_{false};
};

// What a count fails with when its scrape's client has gone.
platform::Error AbandonedError();

// Starts `counting->workers` workers (with their `counting->leads`) on the pool's executor, each
// counting tables one after another on one connection until none is left, up to `ahead` of them
// sent before the first answer is read. A table whose count is already under way, in this scrape or
// another, is joined instead; the scrape collects those results once `counting->workers_done` is
// released.
void StartCountWorkers(std::shared_ptr<platform::mysql::Pool> pool,
                       std::shared_ptr<Counting> counting, size_t ahead);

}  // namespace metrics
