#include "metrics/count_batch.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <charconv>
#include <exception>
#include <iterator>
#include <optional>

#include "metrics/count_time_limit.h"
#include "metrics/row_count.h"

namespace metrics {

namespace asio = boost::asio;
using platform::Result;
using platform::mysql::Pool;

void AssignBatchCountQuery(std::string& sql, const std::vector<BatchTable>& tables,
                           platform::Duration limit, bool mariadb) {
  sql.clear();
  constexpr std::string_view kFirst = "SELECT ";
  constexpr std::string_view kNext = " UNION ALL SELECT ";
  constexpr std::string_view kFrom = ",COUNT(*) FROM `";
  for (size_t k = 0; k < tables.size(); ++k) {
    const BatchTable& t = tables[k];
    if (t.schema.find('`') != std::string_view::npos ||
        t.table.find('`') != std::string_view::npos) {
      sql.append(k > 0 ? kNext : kFirst);
      sql.append(std::to_string(k)).append(kFrom.substr(0, kFrom.size() - 1));
      if (!t.schema.empty()) {
        AppendIdentifier(sql, t.schema);
        sql.push_back('.');
      }
      AppendIdentifier(sql, t.table);
      continue;
    }
    // Names without a backtick, the common case: each select written in
    // place at its final size rather than in a dozen appends.
    char digits[24];
    const size_t n =
        static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, k).ptr - digits);
    const std::string_view lead = k > 0 ? kNext : kFirst;
    const size_t schema = t.schema.empty() ? 0 : t.schema.size() + 3;  // `schema`.
    size_t at = sql.size();
    sql.resize(at + lead.size() + n + kFrom.size() + schema + t.table.size() + 1);
    char* out = sql.data() + at;
    out = std::copy_n(lead.data(), lead.size(), out);
    out = std::copy_n(digits, n, out);
    out = std::copy_n(kFrom.data(), kFrom.size(), out);
    if (schema > 0) {
      out = std::copy_n(t.schema.data(), t.schema.size(), out);
      out = std::copy_n("`.`", 3, out);
    }
    out = std::copy_n(t.table.data(), t.table.size(), out);
    *out = '`';
  }
  if (limit > platform::Duration::zero()) sql = TimeLimitedSelect(sql, limit, mariadb);
}

size_t BatchWorkersFor(const Pool& pool, size_t tables, size_t batch) {
  const size_t statements = (tables + batch - 1) / batch;
  return pool.max_open() > 0 ? std::min(statements, static_cast<size_t>(pool.max_open()))
                             : statements;
}

namespace {

class BatchWorker {
 public:
  BatchWorker(std::shared_ptr<Pool> pool, std::shared_ptr<Counting> counting,
              std::shared_ptr<CountLead> lead)
      : pool_(std::move(pool)),
        counting_(std::move(counting)),
        lead_(std::move(lead)),
        slots_(counting_->options.batch) {}

  asio::awaitable<void> Run() {
    while (TakeBatch()) co_await CountBatch();
    if (leased_) counting_->workers_on_connections.fetch_add(1, std::memory_order_relaxed);
    (void)lead_->Use(nullptr);  // the lease goes with the worker
    std::vector<Counting::Flights::Spare> spares;
    spares.reserve(slots_.size());
    for (Slot& slot : slots_) spares.push_back(std::move(slot.spare));
    counting_->state->counts_under_way.Recycle(spares);
  }

 private:
  // A table of the statement under way, whose count this worker leads: its
  // index in the listing, and its key in the shared-count group with the
  // group's entry for it. The slots are reused from one statement to the
  // next, their room kept.
  struct Slot {
    size_t index = 0;
    std::string key;
    Counting::Flights::Spare spare;
  };

  const LiveScrapes* live() const { return &counting_->state->live; }
  bool stopping() const { return counting_->state->live.Stopping(); }
  std::string Named(const Slot& slot) const { return counting_->Named(slot.index); }

  // Takes the tables of the next statement: as many statements as the
  // tables no worker has taken yet need, each of an even share of them, so
  // that the last ones are no smaller than the others. False once none is
  // left.
  bool TakeBatch() {
    const size_t batch = slots_.size();
    const size_t untaken = std::max<size_t>(counting_->Untaken(), 1);
    const size_t statements = (untaken + batch - 1) / batch;
    const size_t want = (untaken + statements - 1) / statements;
    taken_ = 0;
    while (taken_ < want) {
      Slot& slot = slots_[taken_];
      slot.index = counting_->TakeToCount(slot.key, &slot.spare, lead_, pool_->executor());
      if (slot.index == Counting::kNone) break;
      ++taken_;
    }
    return taken_ > 0;
  }

  // Each table of a statement took the server as long as the statement.
  void End(Slot& slot, const Result<int64_t>& count, SteadyTime started) {
    counting_->EndCount(slot.index, slot.key, &slot.spare, lead_, count,
                        counting_->state->clock() - started);
  }

  // Why a count failed: the stop, or the scrapes that wanted it gone, say so
  // rather than what they did to the connection.
  platform::Error Why(const platform::Error& cause) const {
    if (stopping()) return StoppingError();
    if (lead_->stopped()) return AbandonedError();
    return cause;
  }

  // Ends tables [from, taken_) with `cause`.
  void EndAll(size_t from, const platform::Error& cause, SteadyTime started) {
    for (size_t k = from; k < taken_; ++k) {
      End(slots_[k], platform::Fail(CountFailure(Named(slots_[k]), Why(cause))), started);
    }
  }

  // Makes sure lease_ holds a connection fit for counts, known to the lead
  // (whose stop interrupts it).
  asio::awaitable<Result<void>> Lease() {
    // The connection may go here; Stop must not interrupt it meanwhile.
    if (lease_ && (*lease_)->broken()) (void)lead_->Use(nullptr);
    if (lead_->stopped()) {
      // Nobody wants the counts left: no connection is leased for them.
      lease_.reset();
      co_return platform::Fail(AbandonedError());
    }
    if (auto leased = co_await LeaseForCounts(*pool_, lease_, live()); !leased) {
      co_return platform::Fail(leased.error());
    }
    if (!lead_->Use(&**lease_)) {
      lease_.reset();
      co_return platform::Fail(AbandonedError());
    }
    leased_ = true;
    co_return Result<void>{};
  }

  // Counts the tables taken: in one statement, or one by one where that
  // statement failed.
  asio::awaitable<void> CountBatch() {
    const platform::Duration limit = counting_->options.timeout;
    SteadyTime started = counting_->state->clock();
    if (auto leased = co_await Lease(); !leased) {
      EndAll(0, leased.error(), started);
      co_return;
    }
    started = counting_->state->clock();
    names_.clear();
    for (size_t k = 0; k < taken_; ++k) {
      const size_t i = slots_[k].index;
      names_.push_back({.schema = counting_->SchemaOf(i), .table = counting_->tables[i]});
    }
    AssignBatchCountQuery(sql_, names_, limit, (*lease_)->IsMariaDB());
    auto rows = co_await (*lease_)->QueryInt64Pairs(sql_, AnswerDeadline(limit));
    counted_.assign(taken_, std::nullopt);
    if (rows) {
      for (const auto& [k, count] : *rows) {
        if (k >= 0 && static_cast<size_t>(k) < taken_) counted_[k] = count;
      }
    } else if (stopping() || lead_->stopped()) {
      // Cut short by the stop, or nobody wants these counts any more.
      EndAll(0, rows.error(), started);
      co_return;
    }
    // A table the statement did not count (all of them, when it failed) is
    // counted on its own, under the same limit: only its own failure is
    // logged.
    for (size_t k = 0; k < taken_; ++k) {
      if (counted_[k]) {
        End(slots_[k], *counted_[k], started);
        continue;
      }
      const SteadyTime alone = counting_->state->clock();
      if (auto leased = co_await Lease(); !leased) {
        End(slots_[k], platform::Fail(CountFailure(Named(slots_[k]), Why(leased.error()))), alone);
        continue;
      }
      const size_t i = slots_[k].index;
      Result<int64_t> count =
          co_await CountOn(*pool_, lease_, counting_->SchemaOf(i), counting_->tables[i], limit,
                           live(), Named(slots_[k]));
      if (!count && lead_->stopped()) {
        count = platform::Fail(CountFailure(Named(slots_[k]), AbandonedError()));
      }
      End(slots_[k], count, alone);
    }
  }

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Counting> counting_;
  std::shared_ptr<CountLead> lead_;
  std::optional<Pool::Lease> lease_;
  std::vector<Slot> slots_;  // the tables of the statement under way: the first taken_
  size_t taken_ = 0;
  std::vector<BatchTable> names_;
  std::vector<std::optional<int64_t>> counted_;
  std::string sql_;
  bool leased_ = false;  // whether this worker ever held a connection
};

}  // namespace

void StartBatchWorkers(std::shared_ptr<Pool> pool, std::shared_ptr<Counting> counting) {
  counting->leads.reserve(counting->workers);
  for (size_t i = 0; i < counting->workers; ++i) {
    counting->leads.push_back(std::make_shared<CountLead>());
  }
  for (size_t i = 0; i < counting->workers; ++i) {
    auto worker = std::make_shared<BatchWorker>(pool, counting, counting->leads[i]);
    asio::co_spawn(
        pool->executor(), [worker]() { return worker->Run(); },
        [counting](std::exception_ptr) { counting->workers_done.CountDown(); });
  }
}

}  // namespace metrics
