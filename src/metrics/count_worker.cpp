#include "metrics/count_worker.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>

#include "metrics/count_key.h"
#include "metrics/log_text.h"
#include "metrics/row_count.h"
#include "platform/core/quote.h"
#include "platform/core/unicode.h"

namespace metrics {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;
using platform::mysql::Pool;

Counting::Counting(std::shared_ptr<CollectorState> shared, std::string key,
                   std::vector<std::string> listed, CountOptions how, size_t going)
    : state(std::move(shared)),
      database_key(std::move(key)),
      tables(std::move(listed)),
      found(tables.size()),
      options(std::move(how)),
      workers(going),
      workers_done(going) {}

size_t Counting::Take() {
  const size_t i = next.fetch_add(1, std::memory_order_relaxed);
  return i < tables.size() ? i : kNone;
}

size_t Counting::Untaken() const {
  return tables.size() - std::min(next.load(std::memory_order_relaxed), tables.size());
}

Error AbandonedError() {
  return Error("the scrape's client has gone", platform::ErrorCode::kClosed);
}

void CountLead::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (connection_ != nullptr) connection_->Interrupt();
}

bool CountLead::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool CountLead::Use(platform::mysql::Connection* connection) {
  std::lock_guard lock(mutex_);
  connection_ = stopped_ ? nullptr : connection;
  return connection == nullptr || !stopped_;
}

void Counting::Report(size_t i, const Result<int64_t>& count,
                      std::optional<platform::Duration> took) {
  if (took) {
    state->stats.Count(OwnCountOutcome(count, options.timeout));
    if (state->stats.KeepsDurations()) {
      std::string key;
      AssignCountKey(key, DatabaseKeyOf(i), tables[i]);
      state->stats.CountTook(key, *took);
    }
  }
  if (count) {
    Serve(i, TableCount{.rows = *count});
    return;
  }
  // Nobody reads the answer of a scrape whose client has gone, nor its
  // lines about every table it did not count.
  if (abandoned()) return;
  // The server's error often repeats the name as it is: its control
  // characters are escaped too.
  state->log.Log(EscapeControls(fmt::format("Error getting row count for table {}: {}",
                                            LoggedName(Named(i)), count.error())));
  if (auto recalled = Recall(i)) Serve(i, *recalled);
}

std::string Counting::Named(size_t i) const {
  if (schema_of.empty()) return tables[i];
  return fmt::format("{}.{}", schemas[schema_of[i]], tables[i]);
}

namespace {

// The first eight bytes of `name`, the first the highest, zeros after its
// end: two names whose prefixes differ compare as those do.
uint64_t NamePrefix(std::string_view name) {
  uint64_t prefix = 0;
  const size_t n = std::min<size_t>(name.size(), 8);
  for (size_t k = 0; k < n; ++k) {
    prefix |= uint64_t{static_cast<unsigned char>(name[k])} << (56 - 8 * k);
  }
  return prefix;
}

// A table served, for sorting: its schema's place among the schemas by
// name, its name's first bytes (NamePrefix) and its place in the listing.
struct ServedKey {
  uint64_t prefix;
  uint32_t schema;
  uint32_t index;
};

// Sorts `keys` by schema, then prefix, keeping the order of equal ones: a
// byte at a time from the lowest, each byte all keys share skipped. With a
// thousand tables this costs a few passes over them, where a comparison
// sort compares each about ten times.
void SortBySchemaAndPrefix(std::vector<ServedKey>& keys) {
  // The bits in which some keys differ: a byte with none is skipped at once.
  uint64_t prefix_all = ~uint64_t{0}, prefix_any = 0;
  uint32_t schema_all = ~uint32_t{0}, schema_any = 0;
  for (const ServedKey& key : keys) {
    prefix_all &= key.prefix;
    prefix_any |= key.prefix;
    schema_all &= key.schema;
    schema_any |= key.schema;
  }
  const uint64_t prefix_differs = prefix_all ^ prefix_any;
  const uint32_t schema_differs = schema_all ^ schema_any;
  std::vector<ServedKey> sorted(keys.size());
  const auto pass = [&](auto byte_of) {
    std::array<size_t, 256> place{};
    for (const ServedKey& key : keys) ++place[byte_of(key)];
    size_t at = 0;
    for (size_t& p : place) at += std::exchange(p, at);
    for (const ServedKey& key : keys) sorted[place[byte_of(key)]++] = key;
    keys.swap(sorted);
  };
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((prefix_differs >> shift) & 0xff) == 0) continue;
    pass([shift](const ServedKey& key) { return (key.prefix >> shift) & 0xff; });
  }
  for (unsigned shift = 0; shift < 32; shift += 8) {
    if (((schema_differs >> shift) & 0xff) == 0) continue;
    pass([shift](const ServedKey& key) { return (key.schema >> shift) & 0xff; });
  }
}

}  // namespace

TableCounts Counting::Served() {
  // The listing comes in the server's order, not by name. Sorting small keys
  // moves and compares less than sorting the names with their counts: the
  // schema's place among the schemas by name, then the table name's first
  // bytes as one number, and only where those are equal the whole names.
  std::vector<uint32_t> schema_rank(schemas.size());
  {
    std::vector<uint32_t> by_name(schemas.size());
    for (size_t s = 0; s < schemas.size(); ++s) by_name[s] = static_cast<uint32_t>(s);
    std::sort(by_name.begin(), by_name.end(),
              [this](uint32_t a, uint32_t b) { return schemas[a] < schemas[b]; });
    for (size_t r = 0; r < by_name.size(); ++r) schema_rank[by_name[r]] = static_cast<uint32_t>(r);
  }
  std::vector<ServedKey> order;
  order.reserve(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!found[i]) continue;
    order.push_back({.prefix = NamePrefix(tables[i]),
                     .schema = schema_of.empty() ? 0 : schema_rank[schema_of[i]],
                     .index = static_cast<uint32_t>(i)});
  }
  const auto by_name = [this](const ServedKey& a, const ServedKey& b) {
    const int order_of = tables[a.index].compare(tables[b.index]);
    return order_of < 0 || (order_of == 0 && a.index < b.index);
  };
  if (order.size() < 64) {
    std::sort(order.begin(), order.end(), [&](const ServedKey& a, const ServedKey& b) {
      if (a.schema != b.schema) return a.schema < b.schema;
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return by_name(a, b);
    });
  } else {
    SortBySchemaAndPrefix(order);
    // Names alike in their first bytes are put in order by the whole name.
    for (size_t run = 0; run < order.size();) {
      size_t end = run + 1;
      while (end < order.size() && order[end].schema == order[run].schema &&
             order[end].prefix == order[run].prefix) {
        ++end;
      }
      if (end - run > 1) std::sort(order.begin() + run, order.begin() + end, by_name);
      run = end;
    }
  }
  TableCounts counts;
  counts.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k].index;
    // A name is one table: were it listed twice, the first listed stands.
    // Keys that differ cannot be one name.
    if (k > 0 && order[k].prefix == order[k - 1].prefix && order[k].schema == order[k - 1].schema &&
        counts.back().table == tables[i]) {
      continue;
    }
    CountedTable& counted = counts.emplace_back();
    if (!schema_of.empty()) counted.schema.assign(SchemaOf(i));
    counted.table = std::move(tables[i]);
    counted.count = *found[i];
  }
  return counts;
}

std::optional<TableCount> Counting::Recall(size_t i) const {
  if (options.reuse <= platform::Duration::zero()) return std::nullopt;
  const SteadyTime now = state->clock();
  auto recalled = state->memory.Recall(DatabaseKeyOf(i), tables[i], options.reuse, now);
  if (!recalled) return std::nullopt;
  return TableCount{
      .rows = recalled->rows,
      .age = std::chrono::duration_cast<platform::Duration>(now - recalled->finished)};
}

void Counting::Remember(size_t i, const Result<int64_t>& count) const {
  if (!count || options.reuse <= platform::Duration::zero()) return;
  state->memory.Remember(DatabaseKeyOf(i), tables[i], {.rows = *count, .finished = state->clock()});
}

void Counting::Join(size_t i, std::string key, std::shared_ptr<Flights::Waiter> waiter,
                    const asio::any_io_executor& executor) {
  state->stats.Count(CountOutcome::kShared);
  Joined entry{.index = i, .key = std::move(key), .waiter = std::move(waiter), .limit = nullptr};
  if (options.timeout > platform::Duration::zero()) {
    // A count another scrape started may have no limit, or a longer one:
    // this scrape waits no longer than its own.
    entry.limit = std::make_shared<asio::steady_timer>(executor, options.timeout);
    entry.limit->async_wait([self = shared_from_this(), entry](const boost::system::error_code& e) {
      if (e) return;
      self->leave(entry, Error(fmt::format("no answer within {} from the count under way for "
                                           "another scrape",
                                           platform::FormatDuration(self->options.timeout)),
                               platform::ErrorCode::kTimedOut));
    });
  }
  {
    std::lock_guard lock(mutex);
    joined.push_back(entry);
  }
  if (abandoned()) leave(entry, AbandonedError());
}

void Counting::leave(const Joined& entry, const Error& cause) {
  if (state->counts_under_way.Leave(entry.key, entry.waiter)) {
    entry.waiter->Set(platform::Fail(CountFailure(Named(entry.index), cause)));
  }
}

asio::awaitable<void> Counting::CollectJoined() {
  // No worker adds any more: the list is read without the lock.
  for (const Joined& entry : joined) {
    Report(entry.index, co_await entry.waiter->Wait());
    if (entry.limit) entry.limit->cancel();
  }
}

void Counting::Abandon() {
  if (abandoned_.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<Joined> waiting;
  {
    std::lock_guard lock(mutex);
    waiting = joined;
  }
  for (const Joined& entry : waiting) leave(entry, AbandonedError());
  for (const auto& lead : leads) state->counts_under_way.Abandon(lead);
}

size_t Counting::TakeToCount(std::string& key, Flights::Spare* spare,
                             const std::shared_ptr<CountLead>& lead,
                             const asio::any_io_executor& executor) {
  if (abandoned()) return kNone;
  for (size_t i = Take(); i != kNone; i = Take()) {
    const std::string& table = tables[i];
    if (!platform::IsValidUtf8(table) || !platform::IsValidUtf8(SchemaOf(i))) {
      // Such a name cannot be a label value; it would only fail the gathering.
      state->log.Logf("Error getting row count for table {}: the table name is not valid UTF-8",
                      platform::Quote(Named(i)));
      continue;
    }
    if (auto recalled = Recall(i)) {
      state->stats.Count(CountOutcome::kReused);
      Serve(i, *recalled);
      continue;
    }
    AssignCountKey(key, DatabaseKeyOf(i), table);
    if (auto waiter = state->counts_under_way.Join(key, spare, lead)) {
      Join(i, key, std::move(waiter), executor);
      continue;
    }
    return i;
  }
  return kNone;
}

void Counting::EndCount(size_t i, std::string_view key, Flights::Spare* spare,
                        const std::shared_ptr<CountLead>& lead, const Result<int64_t>& count,
                        platform::Duration took) {
  // Filed before the waiters wake, so that a scrape right after finds it.
  Remember(i, count);
  state->counts_under_way.Finish(key, count, spare, lead);
  Report(i, count, took);
}

namespace {

// Counts tables one after another on one connection until none is left,
// up to `ahead` of them sent before the first answer is read. A table whose
// count is already under way, in this scrape or another, is joined instead;
// the scrape collects those results at the end.
class CountWorker {
 public:
  CountWorker(std::shared_ptr<Pool> pool, std::shared_ptr<Counting> counting,
              std::shared_ptr<CountLead> lead, size_t ahead)
      : pool_(std::move(pool)),
        counting_(std::move(counting)),
        lead_(std::move(lead)),
        under_way_(ahead) {}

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
        (void)lead_->Use(nullptr);  // the lease goes with the worker
        std::vector<Counting::Flights::Spare> spares;
        spares.reserve(under_way_.size());
        for (Slot& slot : under_way_) spares.push_back(std::move(slot.spare));
        counting_->state->counts_under_way.Recycle(spares);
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
    Counting::Flights::Spare spare;
    SteadyTime started{};  // taken, or sent (again) on a connection
  };

  const LiveScrapes* live() const { return &counting_->state->live; }
  bool stopping() const { return counting_->state->live.Stopping(); }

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
    slot.index = counting_->TakeToCount(slot.key, &slot.spare, lead_, pool_->executor());
    if (slot.index == Counting::kNone) return false;
    slot.started = counting_->state->clock();
    return true;
  }

  // Sends the counts taken and not sent yet: on the connection those before
  // them went out on, or with none under way, on a connection acquired when
  // the worker has none fit for them. False when that failed, which ended
  // the oldest count taken with the failure; the rest are sent later.
  asio::awaitable<bool> SendTaken() {
    if (sent_ == 0) {
      // The connection may go here; Stop must not interrupt it meanwhile.
      if (lease_ && (*lease_)->broken()) (void)lead_->Use(nullptr);
      if (lead_->stopped()) {
        // Nobody wants the counts left: no connection is leased for them.
        lease_.reset();
        EndFailed(AbandonedError());
        co_return false;
      }
      if (auto leased = co_await LeaseForCounts(*pool_, lease_, live()); !leased) {
        EndFailed(leased.error());
        co_return false;
      }
      if (!lead_->Use(&**lease_)) {
        // Nobody wants these counts any more; the connection goes back.
        lease_.reset();
        EndFailed(AbandonedError());
        co_return false;
      }
      leased_ = true;
    } else if (stopping()) {
      // No more counts go out; those sent are read, or cut short by the stop.
      co_return true;
    }
    while (sent_ < taken_) {
      AssignCountQuery(sql_, counting_->SchemaOf(At(sent_).index), Table(At(sent_)),
                       counting_->options.timeout, **lease_);
      At(sent_).started = counting_->state->clock();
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
        co_await (*lease_)->ReadInt64Answer(AnswerDeadline(counting_->options.timeout));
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
    const Error& why = stopping() ? StoppingError() : lead_->stopped() ? AbandonedError() : cause;
    End(platform::Fail(CountFailure(counting_->Named(At(0).index), why)));
  }

  // Ends the oldest count taken with `count`: filed for later scrapes,
  // handed to the scrapes that joined it, and served.
  void End(const Result<int64_t>& count) {
    Slot& slot = At(0);
    // Behind counts sent ahead, the server starts on this one as it answers
    // the one before.
    const SteadyTime now = counting_->state->clock();
    counting_->EndCount(slot.index, slot.key, &slot.spare, lead_, count,
                        now - std::max(slot.started, last_answer_));
    last_answer_ = now;
    first_ = (first_ + 1) % under_way_.size();
    --taken_;
    if (sent_ > 0) --sent_;
  }

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Counting> counting_;
  std::shared_ptr<CountLead> lead_;
  std::optional<Pool::Lease> lease_;
  std::vector<Slot> under_way_;  // a ring of the tables taken, oldest at first_
  size_t first_ = 0;
  size_t taken_ = 0;  // tables taken and not ended, oldest first
  // How many of those, oldest first, are sent on lease_; while any are,
  // lease_ holds a connection that did not break.
  size_t sent_ = 0;
  std::string sql_;           // the count query being sent
  SteadyTime last_answer_{};  // when the last count of this worker ended
  bool leased_ = false;       // whether this worker ever held a connection
};

}  // namespace

void StartCountWorkers(std::shared_ptr<Pool> pool, std::shared_ptr<Counting> counting,
                       size_t ahead) {
  counting->leads.reserve(counting->workers);
  for (size_t i = 0; i < counting->workers; ++i) {
    counting->leads.push_back(std::make_shared<CountLead>());
  }
  for (size_t i = 0; i < counting->workers; ++i) {
    auto worker = std::make_shared<CountWorker>(pool, counting, counting->leads[i], ahead);
    asio::co_spawn(
        pool->executor(), [worker]() { return worker->Run(); },
        [counting](std::exception_ptr) { counting->workers_done.CountDown(); });
  }
}

}  // namespace metrics
