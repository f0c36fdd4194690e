#include "metrics/table_counts.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "metrics/count_memory.h"
#include "metrics/count_time_limit.h"
#include "metrics/live_scrapes.h"
#include "metrics/single_flight.h"
#include "metrics/std_logger.h"
#include "platform/core/latch.h"
#include "platform/core/quote.h"

namespace metrics {

namespace asio = boost::asio;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::mysql::Pool;

namespace {

// Overlapping scrapes share the count of a table under way, keyed by
// CountKey. Never destroyed, as counts abandoned at exit may still hold
// waiters.
SingleFlight<Result<int64_t>>& RowCountFlights() {
  static auto* group = new SingleFlight<Result<int64_t>>;
  return *group;
}

// One scrape's counting: the listed tables, handed out one at a time to its
// workers, and what they found, in a slot per table.
struct Counting {
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // `going` is how many workers go through the list and count down
  // `workers_done`: all of them are counted before the first starts, since
  // one may finish at once.
  Counting(std::string key, std::vector<std::string> listed, CountOptions how, size_t going)
      : database_key(std::move(key)),
        tables(std::move(listed)),
        found(tables.size()),
        options(std::move(how)),
        workers(going),
        workers_done(going) {}

  // The index of the next table no worker has taken yet, or kNone once all
  // are taken.
  size_t Take() {
    const size_t i = next.fetch_add(1, std::memory_order_relaxed);
    return i < tables.size() ? i : kNone;
  }

  // How many tables no worker has taken yet.
  size_t Untaken() const {
    return tables.size() - std::min(next.load(std::memory_order_relaxed), tables.size());
  }

  // A count of table `i` made now, by this scrape or one it shared the count
  // with. A failed one is logged, and replaced by a count from memory when
  // one is young enough.
  void Report(size_t i, const Result<int64_t>& count) {
    if (count) {
      Serve(i, TableCount{.rows = *count});
      return;
    }
    StdLogf("Error getting row count for table {}: {}", tables[i], count.error());
    if (auto recalled = Recall(tables[i])) Serve(i, *recalled);
  }

  // Only the worker that took table `i`, or the scrape once every worker
  // has ended, fills its slot: the slots need no lock.
  void Serve(size_t i, TableCount count) { found[i] = count; }

  // The tables served, with their counts, sorted by name. Once every worker
  // and every shared count has ended; takes the names.
  TableCounts Served() {
    // The listing comes in the server's order, not by name. Sorting indices
    // moves less than sorting the names with their counts.
    std::vector<uint32_t> order;
    order.reserve(tables.size());
    for (size_t i = 0; i < tables.size(); ++i) {
      if (found[i]) order.push_back(static_cast<uint32_t>(i));
    }
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
      const int by_name = tables[a].compare(tables[b]);
      return by_name < 0 || (by_name == 0 && a < b);
    });
    TableCounts counts;
    counts.reserve(order.size());
    for (uint32_t i : order) {
      // A name is one table: were it listed twice, the first listed stands.
      if (!counts.empty() && counts.back().first == tables[i]) continue;
      counts.emplace_back(std::move(tables[i]), *found[i]);
    }
    return counts;
  }

  // The table's count from memory, when counts are reused and it is young enough.
  std::optional<TableCount> Recall(const std::string& table) const {
    if (options.reuse <= platform::Duration::zero()) return std::nullopt;
    const auto now = CountMemory::Clock::now();
    auto recalled = CountMemory::Process().Recall(database_key, table, options.reuse, now);
    if (!recalled) return std::nullopt;
    return TableCount{
        .rows = recalled->rows,
        .age = std::chrono::duration_cast<platform::Duration>(now - recalled->finished)};
  }

  // Files a count this scrape made, for later scrapes to reuse.
  void Remember(const std::string& table, const Result<int64_t>& count) const {
    if (!count || options.reuse <= platform::Duration::zero()) return;
    CountMemory::Process().Remember(database_key, table,
                                    {.rows = *count, .finished = CountMemory::Clock::now()});
  }

  void Join(size_t i, std::shared_ptr<SingleFlight<Result<int64_t>>::Waiter> waiter) {
    std::lock_guard lock(mutex);
    joined.emplace_back(i, std::move(waiter));
  }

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
  std::vector<std::pair<size_t, std::shared_ptr<SingleFlight<Result<int64_t>>::Waiter>>> joined;
};

// How many connections the last scrape of a database counted on: none when
// it served every table from memory. With a limit on connections a scrape of
// the same database opens that many while it lists the tables, so that every
// worker has its connection logged in when the counting starts, rather than
// the second one starting its login only then. Only the last database is
// kept: the settings name one, and a scrape that finds another opens nothing
// ahead.
class LastWorkers {
 public:
  static LastWorkers& Process() {
    static auto* last = new LastWorkers;
    return *last;
  }

  size_t Of(std::string_view database_key) {
    std::lock_guard lock(mutex_);
    return database_key_ == database_key ? workers_ : 0;
  }

  void Set(std::string_view database_key, size_t workers) {
    std::lock_guard lock(mutex_);
    if (database_key_ != database_key) database_key_.assign(database_key);
    workers_ = workers;
  }

 private:
  std::mutex mutex_;
  std::string database_key_;
  size_t workers_ = 0;
};

Error stopping() { return Error("the exporter is stopping", platform::ErrorCode::kClosed); }

// A count of `table` that failed for `cause`.
auto countFailure(const std::string& table, const Error& cause) {
  return Fail("failed to query row count for table {}: {}", table, cause);
}

// Makes sure `lease` holds a connection fit for a count: the one it holds
// unless a failure broke it, or else one acquired now.
asio::awaitable<Result<void>> leaseForCounts(Pool& pool, std::optional<Pool::Lease>& lease) {
  if (Stopping()) co_return Fail(stopping());
  if (lease && (*lease)->broken()) lease.reset();
  if (!lease) {
    auto acquired = co_await pool.Acquire();
    if (!acquired && Stopping()) co_return Fail(stopping());
    if (!acquired) co_return Fail(acquired.error());
    lease.emplace(std::move(*acquired));
    // A count that waited for a free connection while the process began to
    // stop is not started any more.
    if (Stopping()) co_return Fail(stopping());
  }
  co_return Result<void>{};
}

// The query that counts `table` on `connection` into `sql`, under `limit`
// when it is positive.
void assignCountQuery(std::string& sql, const std::string& table, platform::Duration limit,
                      const platform::mysql::Connection& connection) {
  if (limit > platform::Duration::zero()) {
    sql = TimeLimitedRowCountQuery(table, limit, connection.IsMariaDB());
  } else {
    AssignRowCountQuery(sql, table);
  }
}

// How long the client waits for the answer to a count under `limit`: no
// limit, no deadline.
platform::Duration answerDeadline(platform::Duration limit) {
  return limit > platform::Duration::zero() ? ClientCountDeadline(limit)
                                            : platform::Duration::zero();
}

// The count of one table on the worker's connection, acquired when it has
// none (first use, or the last one broke).
asio::awaitable<Result<int64_t>> countOn(Pool& pool, std::optional<Pool::Lease>& lease,
                                         const std::string& table, platform::Duration timeout) {
  if (auto leased = co_await leaseForCounts(pool, lease); !leased) {
    co_return countFailure(table, leased.error());
  }
  std::string sql;
  assignCountQuery(sql, table, timeout, **lease);
  auto count = co_await (*lease)->QueryInt64(std::move(sql), answerDeadline(timeout));
  // A count cut short by the stop says so, rather than what the cut did to
  // the connection.
  if (!count && Stopping()) co_return countFailure(table, stopping());
  if (!count) co_return countFailure(table, count.error());
  co_return *count;
}

// How many counts a worker keeps sent ahead on its connection when nothing
// limits a count's time. The server goes from one count to the next without
// waiting for our next query, and a wake-up here reads what answers have
// come: a count then costs both sides less time and CPU. A table that keeps
// its count waiting (a lock, a huge table) holds up the answers behind it,
// which the scrape waits for anyway.
constexpr size_t kCountsAhead = 16;

// Counts tables one after another on one connection until none is left,
// up to `ahead` of them sent before the first answer is read. A table whose
// count is already under way, in this scrape or another, is joined instead;
// the scrape collects those results at the end.
class CountWorker {
 public:
  CountWorker(std::shared_ptr<Pool> pool, std::shared_ptr<Counting> counting, size_t ahead)
      : pool_(std::move(pool)), counting_(std::move(counting)), under_way_(ahead) {}

  asio::awaitable<void> Run() {
    bool more = true;
    for (;;) {
      while (more && taken_ < Ahead()) {
        if (TakeNext(At(taken_))) {
          ++taken_;
        } else {
          more = false;
        }
      }
      if (taken_ == 0) {
        if (leased_) counting_->workers_on_connections.fetch_add(1, std::memory_order_relaxed);
        co_return;
      }
      if (sent_ < taken_ && !co_await SendTaken()) continue;
      co_await ReadOldest();
    }
  }

 private:
  // A table this worker leads the count of: its index in the listing, and
  // its key in the shared-count group with the group's entry for it. The
  // slots are reused from one table to the next, their room kept.
  struct Slot {
    size_t index = 0;
    std::string key;
    SingleFlight<Result<int64_t>>::Spare spare;
  };

  // How many counts this worker may have taken now. Two at least, so that
  // the server finds the next count waiting when it ends one; more only up
  // to an even share of the tables no worker has taken yet. Near the end of
  // the list no connection then idles while another has many counts queued,
  // and a long count holds few others up behind it.
  size_t Ahead() const {
    const size_t share = counting_->Untaken() / counting_->workers;
    return std::min(under_way_.size(), std::max<size_t>(share, 2));
  }

  // The k-th oldest of the tables taken and not yet ended.
  Slot& At(size_t k) { return under_way_[(first_ + k) % under_way_.size()]; }

  const std::string& Table(const Slot& slot) const { return counting_->tables[slot.index]; }

  // Takes listed tables until one needs a count of this worker, which then
  // leads it in `slot`; those served otherwise are served here. False once
  // none is left.
  bool TakeNext(Slot& slot) {
    auto& flights = RowCountFlights();
    for (size_t i = counting_->Take(); i != Counting::kNone; i = counting_->Take()) {
      const std::string& table = counting_->tables[i];
      if (!platform::IsValidUtf8(table)) {
        // Such a name cannot be a label value; it would only fail the gathering.
        StdLogf("Error getting row count for table {}: the table name is not valid UTF-8",
                platform::Quote(table));
        continue;
      }
      if (auto recalled = counting_->Recall(table)) {
        counting_->Serve(i, *recalled);
        continue;
      }
      AssignCountKey(slot.key, counting_->database_key, table);
      if (auto joined = flights.Join(slot.key, &slot.spare)) {
        counting_->Join(i, std::move(joined));
        continue;
      }
      slot.index = i;
      return true;
    }
    return false;
  }

  // Sends the counts taken and not sent yet: on the connection those before
  // them went out on, or with none under way, on a connection acquired when
  // the worker has none fit for them. False when that failed, which ended
  // the oldest count taken with the failure; the rest are sent later.
  asio::awaitable<bool> SendTaken() {
    if (sent_ == 0) {
      if (auto leased = co_await leaseForCounts(*pool_, lease_); !leased) {
        EndFailed(leased.error());
        co_return false;
      }
      leased_ = true;
    } else if (Stopping()) {
      // No more counts go out; those sent are read, or cut short by the stop.
      co_return true;
    }
    while (sent_ < taken_) {
      assignCountQuery(sql_, Table(At(sent_)), counting_->options.timeout, **lease_);
      if (auto sent = co_await (*lease_)->SendQuery(sql_); !sent) {
        EndFailed(sent.error());
        co_return false;
      }
      ++sent_;
    }
    co_return true;
  }

  // Reads the answer to the oldest count sent and ends it.
  asio::awaitable<void> ReadOldest() {
    Result<int64_t> count =
        co_await (*lease_)->ReadInt64Answer(answerDeadline(counting_->options.timeout));
    if (count) {
      End(*count);
    } else {
      // Either the server refused this one count, and the answers behind it
      // still come, or the connection broke.
      EndFailed(count.error());
    }
  }

  // Ends the oldest count taken with `cause`. When the connection broke, the
  // counts sent after it are sent again on another.
  void EndFailed(const Error& cause) {
    if (!lease_ || (*lease_)->broken()) sent_ = 0;
    // A count cut short by the stop says so, rather than what the cut did to
    // the connection.
    End(countFailure(Table(At(0)), Stopping() ? stopping() : cause));
  }

  // Ends the oldest count taken with `count`: filed for later scrapes,
  // handed to the scrapes that joined it, and served.
  void End(const Result<int64_t>& count) {
    Slot& slot = At(0);
    // Filed before the waiters wake, so that a scrape right after finds it.
    counting_->Remember(Table(slot), count);
    RowCountFlights().Finish(slot.key, count, &slot.spare);
    counting_->Report(slot.index, count);
    first_ = (first_ + 1) % under_way_.size();
    --taken_;
    if (sent_ > 0) --sent_;
  }

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Counting> counting_;
  std::optional<Pool::Lease> lease_;
  std::vector<Slot> under_way_;  // a ring of the tables taken, oldest at first_
  size_t first_ = 0;
  size_t taken_ = 0;  // tables taken and not ended, oldest first
  // How many of those, oldest first, are sent on lease_; while any are,
  // lease_ holds a connection that did not break.
  size_t sent_ = 0;
  std::string sql_;      // the count query being sent
  bool leased_ = false;  // whether this worker ever held a connection
};

}  // namespace

std::string DatabaseKey(const Database& database) {
  return fmt::format("{}:{}|{}|{}:{}|{}:{}", database.host.size(), database.host, database.port,
                     database.user.size(), database.user, database.schema.size(), database.schema);
}

std::string CountKey(const Database& database, std::string_view table) {
  std::string key;
  AssignCountKey(key, DatabaseKey(database), table);
  return key;
}

void AssignCountKey(std::string& key, std::string_view database_key, std::string_view table) {
  // Made once per table and scrape: appended, not formatted. The table comes
  // first: the keys under way then differ within their first bytes, not
  // after a database part they all share.
  const fmt::format_int length(table.size());
  key.clear();
  key.reserve(database_key.size() + length.size() + table.size() + 2);
  key.append(length.data(), length.size())
      .append(":")
      .append(table)
      .append("|")
      .append(database_key);
}

std::string RowCountQuery(std::string_view table) {
  std::string sql;
  AssignRowCountQuery(sql, table);
  return sql;
}

void AssignRowCountQuery(std::string& sql, std::string_view table) {
  constexpr std::string_view kHead = "SELECT COUNT(*) FROM `";
  sql.clear();
  sql.reserve(kHead.size() + table.size() + 2);
  sql.append(kHead);
  if (table.find('`') == std::string_view::npos) {
    sql.append(table);
  } else {
    for (char c : table) {
      if (c == '`') sql.push_back('`');
      sql.push_back(c);
    }
  }
  sql.push_back('`');
}

asio::awaitable<Result<std::vector<std::string>>> getNonSystemTables(Pool& pool,
                                                                     std::string db_name) {
  auto lease = co_await pool.Acquire();
  if (!lease) co_return Fail("failed to query tables: {}", lease.error());
  auto rows = co_await (*lease)->QueryTextColumn(std::string(kListTablesQuery), std::move(db_name));
  if (!rows) co_return Fail("failed to query tables: {}", rows.error());

  // A stream of rows that broke off early is not reported: the names read so
  // far are the list.
  std::vector<std::string> tables;
  tables.reserve(rows->values.size());
  for (auto& value : rows->values) {
    if (!value) co_return Fail("failed to scan table name: the value is NULL, not a text");
    tables.push_back(std::move(*value));
  }
  co_return tables;
}

asio::awaitable<Result<int64_t>> getTableRowCount(Pool& pool, std::string table) {
  std::optional<Pool::Lease> lease;
  co_return co_await countOn(pool, lease, table, platform::Duration::zero());
}

asio::awaitable<Result<TableCounts>> getTableRowCounts(std::shared_ptr<Pool> pool,
                                                       Database database, CountOptions options) {
  std::string database_key = DatabaseKey(database);
  // Without a limit each table gets a connection of its own when its count
  // starts; with one, the workers' connections log in while the listing runs.
  // The pool keeps the one it listed on and up to kMaxIdleConnections more.
  const bool capped = pool->max_open() > 0;
  if (capped) {
    const size_t open_ahead =
        std::min(LastWorkers::Process().Of(database_key),
                 static_cast<size_t>(platform::mysql::kMaxIdleConnections) + 1);
    if (open_ahead > 1) pool->OpenAhead(static_cast<int>(open_ahead));
  }
  auto tables = co_await getNonSystemTables(*pool, database.schema);
  if (!tables) co_return Fail("failed to get non-system tables: {}", tables.error());
  if (!options.filter.AdmitsAll()) {
    std::erase_if(*tables, [&](const std::string& table) { return !options.filter.Admits(table); });
  }
  // Counts no scrape with this reuse age would serve go, with those of
  // tables dropped since; without reuse, all of this database's go.
  CountMemory::Process().Forget(database_key, options.reuse, CountMemory::Clock::now());
  // Without a limit on connections, every table is counted at once, each by a
  // worker of its own. With one, as many workers as connections go through
  // the list, each on its one connection: a table costs a query, not a
  // suspended coroutine and a wait for the pool.
  const size_t n = tables->size();
  const size_t workers = capped ? std::min(n, static_cast<size_t>(pool->max_open())) : n;
  if (tables->empty()) {
    if (capped) LastWorkers::Process().Set(database_key, 0);
    co_return TableCounts{};
  }

  auto counting = std::make_shared<Counting>(std::move(database_key), std::move(*tables),
                                             std::move(options), workers);
  // Counts are sent ahead only when there are few connections (without a
  // limit each has a table of its own), and not when each has a time limit:
  // the client's deadline for an answer would run while the count still
  // waited behind others at the server.
  const size_t ahead =
      capped && counting->options.timeout <= platform::Duration::zero() ? kCountsAhead : 1;
  for (size_t i = 0; i < workers; ++i) {
    auto worker = std::make_shared<CountWorker>(pool, counting, ahead);
    asio::co_spawn(
        pool->executor(), [worker]() { return worker->Run(); },
        [counting](std::exception_ptr) { counting->workers_done.CountDown(); });
  }
  co_await counting->workers_done.Wait();
  if (capped) {
    LastWorkers::Process().Set(counting->database_key, counting->workers_on_connections.load());
  }

  // Counts that ran elsewhere; each waiter gets its result once that count ends.
  for (auto& [i, waiter] : counting->joined) {
    counting->Report(i, co_await waiter->Wait());
  }
  co_return counting->Served();
}

size_t CountsInFlight() { return RowCountFlights().InFlight(); }

size_t CountWaiters(const std::string& key) { return RowCountFlights().Waiting(key); }

}  // namespace metrics
