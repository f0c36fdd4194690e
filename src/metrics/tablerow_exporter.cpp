#include "metrics/tablerow_exporter.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "metrics/count_key.h"
#include "metrics/count_time_limit.h"
#include "metrics/scrape_abandon.h"
#include "metrics/scrape_plan.h"
#include "metrics/scrape_stats.h"
#include "metrics/table_counts.h"
#include "platform/core/executor.h"
#include "platform/mysql/address.h"
#include "platform/mysql/pool.h"

namespace metrics {

namespace asio = boost::asio;
using platform::exposition::AddConstSeries;
using platform::exposition::MetricSink;
using platform::exposition::NewConstMetric;
using platform::exposition::ValueType;
using platform::mysql::Pool;

namespace {

constexpr const char* kNamespace = "tablerow";

// The pool of one scrape, from its plan. Nothing is sent yet. With a limit on
// connections, its connections come out of the budget every scrape of the
// same server and account shares.
platform::Result<std::shared_ptr<Pool>> openPool(asio::any_io_executor executor,
                                                 const ScrapePlan& plan,
                                                 platform::mysql::ConnectionBudgets& budgets) {
  // A host that is not one (the connector would read it as a connection
  // string or a list of hosts) is a settings error; the port is checked at
  // login, where port 0 fails like any refused login.
  if (auto host = platform::mysql::CheckAddress(plan.connection.host, 1); !host) {
    return platform::Fail(host.error());
  }
  auto budget =
      plan.max_connections > 0 ? budgets.For(plan.budget_key, plan.max_connections) : nullptr;
  return std::make_shared<Pool>(std::move(executor), plan.connection, plan.max_connections,
                                platform::mysql::kMaxHandshakes, std::move(budget));
}

}  // namespace

TablerowExporter::TablerowExporter(std::string settings_path, Clock clock,
                                   const bool* exporter_metrics)
    : tablerow{.fq_name = fmt::format("{}_tablerow", kNamespace),
               .help = "tablerow",
               .variable_labels = {"table"}},
      mysql_up{.fq_name = fmt::format("{}_mysql_up", kNamespace),
               .help = "mysql connection status"},
      count_age_{.fq_name = fmt::format("{}_count_age_seconds", kNamespace),
                 .help =
                     "Seconds since the served row count of the table was made: row counts "
                     "younger than db_count_reuse are reused instead of counted again, and "
                     "0 means counted in this scrape",
                 .variable_labels = {"table"}},
      schema_tablerow_{.fq_name = tablerow.fq_name,
                       .help = tablerow.help,
                       .variable_labels = {"schema", "table"}},
      schema_count_age_{.fq_name = count_age_.fq_name,
                        .help = count_age_.help,
                        .variable_labels = {"schema", "table"}},
      settings_path_(std::move(settings_path)),
      state_(std::make_shared<CollectorState>(std::move(clock))),
      exporter_metrics_(exporter_metrics) {}

asio::awaitable<void> TablerowExporter::Collect(MetricSink& out) { co_await TablerowCollect(out); }

asio::awaitable<void> TablerowExporter::TablerowCollect(MetricSink& out) {
  // Held by the scrape, so that it and its workers may outlive the collector.
  const std::shared_ptr<CollectorState> state = state_;
  const bool exporter_metrics = exporter_metrics_ != nullptr && *exporter_metrics_;
  state->stats.KeepDurations(exporter_metrics);
  const SteadyTime began = state->clock();
  ScrapeTimes times;
  co_await scrape(out, state, times, exporter_metrics);
  state->stats.ScrapeAnswered();
  if (exporter_metrics) {
    times.scrape = state->clock() - began;
    EmitScrapeStats(out, state->stats, times);
  }
}

asio::awaitable<void> TablerowExporter::scrape(MetricSink& out,
                                               const std::shared_ptr<CollectorState>& state,
                                               ScrapeTimes& times, bool exporter_metrics) {
  LiveScrape live(state->live);
  const auto up = [&](double value) {
    out.Put(NewConstMetric(mysql_up, ValueType::Counter, value));
  };
  auto plan = co_await state->settings.PlanOnFileThread(settings_path_);
  if (!plan) {
    // Down rather than silent, so that an alert on tablerow_mysql_up fires.
    state->log.WriteStdout(fmt::format("Error loading config: {}\n", plan.error()));
    up(0);
    co_return;
  }

  // The pool's connections and the counting workers run on the io threads
  // directly, not on the strand of the request that asked for the scrape.
  auto pool =
      openPool(platform::WithoutStrand(co_await asio::this_coro::executor), *plan, state->budgets);
  if (!pool) {
    state->log.Logf("Error connecting to MySQL: {}", pool.error());
    up(0);
    co_return;
  }
  // Connections a scrape of the same settings kept logged in; any kept
  // for other settings (or with the key now gone) close.
  (*pool)->Adopt(*state->kept, plan->keep_key);
  live.Track(*pool);
  // A client that leaves before the answer stops the work done for it. The
  // signal comes on whichever thread notices; the work is posted.
  auto abandon = std::make_shared<ScrapeAbandon>();
  abandon->Track(*pool);
  const std::shared_ptr<void> watch = out.OnAbandoned([abandon, executor = (*pool)->executor()] {
    asio::post(executor, [abandon] { abandon->Fire(); });
  });

  // From here every way out closes the pool, after the last metric.
  const bool ages = plan->counting.reuse > platform::Duration::zero();
  // The database of the counts, whose keys the count durations go by.
  const Database counted_in = exporter_metrics ? plan->database : Database{};
  const bool schemas = plan->counting.schemas.Chosen();
  // With a count time limit, a server that takes no longer to answer a count
  // may not take longer to answer the ping.
  const platform::Duration limit = plan->counting.timeout;
  const platform::Duration ping_deadline =
      limit > platform::Duration::zero() ? ClientCountDeadline(limit) : platform::Duration::zero();
  if (auto pinged = co_await (*pool)->Ping(ping_deadline); !pinged) {
    state->log.Logf("Error pinging MySQL: {}", pinged.error());
    up(0);
  } else if (auto counts = co_await getTableRowCounts(state, *pool, std::move(plan->database),
                                                      std::move(plan->counting),
                                                      &times.listing.emplace(), abandon);
             !counts) {
    state->log.Logf("Error getting table row counts: {}", counts.error());
    up(0);
  } else {
    up(1);
    putCounts(out, *counts, ages, schemas);
    if (exporter_metrics) EmitCountDurations(out, state->stats, counted_in, *counts, schemas);
  }
  // Kept only from a scrape that ended as it should: one cut short by its
  // client or by the stop closes its connections as without the key.
  if (plan->connection_keep > platform::Duration::zero() && !abandon->fired() &&
      !state->live.Stopping()) {
    (*pool)->Release(*state->kept, plan->keep_key, plan->connection_keep);
  }
  co_await (*pool)->Close();
  const Pool::Counts pooled = (*pool)->counts();
  state->stats.Logins(pooled.logins_made, pooled.logins_refused);
}

void TablerowExporter::putCounts(MetricSink& out, const TableCounts& counts, bool ages,
                                 bool schemas) const {
  // One run per family: a series per table, without a metric object each.
  const auto put = [&](const platform::exposition::Desc& desc, ValueType type, auto value_of) {
    platform::exposition::MetricRun run = platform::exposition::NewRun(desc, type, counts.size());
    for (const auto& counted : counts) {
      auto added = schemas
                       ? AddConstSeries(run, desc, type, value_of(counted.count),
                                        {counted.schema, counted.table})
                       : AddConstSeries(run, desc, type, value_of(counted.count), {counted.table});
      if (!added) out.ReportError(std::move(added.error()));
    }
    out.Put(std::move(run));
  };
  put(schemas ? schema_tablerow_ : tablerow, ValueType::Counter,
      [](const TableCount& count) { return static_cast<double>(count.rows); });
  // Only where counts may be reused: otherwise every count is this scrape's.
  if (!ages) return;
  put(schemas ? schema_count_age_ : count_age_, ValueType::Gauge,
      [](const TableCount& count) { return std::chrono::duration<double>(count.age).count(); });
}

asio::awaitable<bool> TablerowExporter::Flush(std::chrono::milliseconds timeout) {
  co_return co_await state_->log.FlushAsync(timeout);
}

asio::awaitable<size_t> TablerowExporter::Stop(std::chrono::milliseconds grace) {
  const size_t cut_short = co_await state_->live.Stop(grace);
  co_await state_->kept->Close();
  co_return cut_short;
}

std::shared_ptr<TablerowExporter> NewTablerowExporter(std::string settings_path, Clock clock,
                                                      const bool* exporter_metrics) {
  return std::make_shared<TablerowExporter>(std::move(settings_path), std::move(clock),
                                            exporter_metrics);
}

}  // namespace metrics
