/*
 * Sorts the result of a table count into an outcome, keeps the last duration of each count key,
 * and turns both, with the login and scrape counters, into metrics. Durations go in through
 * CountTook and come out through EmitCountDurations, which has to build the same keys to find
 * them. The map of durations is guarded by a mutex, while the counters are relaxed atomics read
 * one by one, so a scrape running alongside others may see them at slightly different moments.
 */
#include "metrics/scrape_stats.h"

#include <chrono>

#include "metrics/count_key.h"

namespace metrics {

namespace {

using platform::exposition::Desc;
using platform::exposition::NewConstMetric;
using platform::exposition::ValueType;

// Keeps the fraction: 1500 ms gives 1.5.
double Seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

// Indexed by the value of CountOutcome, so the order here must follow the enumerators; a swap
// would put counts under the wrong label.
constexpr std::array<std::string_view, kCountOutcomes> kOutcomeNames = {
    "counted", "reused", "shared", "failed", "timed_out"};

}  // namespace

CountOutcome OwnCountOutcome(const platform::Result<int64_t>& count, platform::Duration timeout) {
  if (count) return CountOutcome::kCounted;
  // With no limit set, even a timeout error counts as failed, since db_count_timeout cannot have
  // caused it.
  if (timeout <= platform::Duration::zero()) return CountOutcome::kFailed;
  if (count.error().code() == platform::ErrorCode::kTimedOut) return CountOutcome::kTimedOut;
  const std::string& message = count.error().message();
  // 1969 is MariaDB's statement limit, 3024 MySQL's, and 1205 the lock wait. The word before and
  // the colon after keep other digits in the message from matching.
  for (std::string_view code : {"Error 1969:", "Error 3024:", "Error 1205:"}) {
    if (message.find(code) != std::string::npos) return CountOutcome::kTimedOut;
  }
  return CountOutcome::kFailed;
}

void ScrapeStats::CountTook(const std::string& key, platform::Duration took) {
  // Tested before the lock, so that counts do not contend for the mutex when durations are not
  // kept.
  if (!KeepsDurations()) return;
  std::lock_guard lock(mu_);
  last_took_.insert_or_assign(key, took);
}

std::optional<platform::Duration> ScrapeStats::LastCountTook(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = last_took_.find(key);
  if (it == last_took_.end()) return std::nullopt;
  return it->second;
}

const Desc& CountDurationDesc() {
  static const Desc count{
      .fq_name = "tablerow_exporter_count_duration_seconds",
      .help =
          "Seconds the last count of the table took at the server, by this scrape or an "
          "earlier one when the count was served from memory or shared.",
      .variable_labels = {"table"}};
  return count;
}

void EmitCountDurations(platform::exposition::MetricSink& out, const ScrapeStats& stats,
                        Database database, const TableCounts& served, bool schemas) {
  // Same name and help as CountDurationDesc, with the schema as a further label; one call emits
  // only one of the two forms.
  static const Desc by_schema{.fq_name = CountDurationDesc().fq_name,
                              .help = CountDurationDesc().help,
                              .variable_labels = {"schema", "table"}};
  std::string database_key = DatabaseKey(database);
  std::string key;
  for (const auto& counted : served) {
    // With several schemas, each table's count went by its own schema's key.
    if (schemas && counted.schema != database.schema) {
      // `database` is a copy, so its schema can be overwritten. The key is rebuilt only when the
      // schema differs from the previous table's: starting from a, the tables a.x, a.y, b.z cost
      // one rebuild.
      database.schema = counted.schema;
      database_key = DatabaseKey(database);
    }
    AssignCountKey(key, database_key, counted.table);
    auto took = stats.LastCountTook(key);
    // A table with no kept duration gets no series, rather than a misleading 0.
    if (!took) continue;
    if (schemas) {
      out.Put(NewConstMetric(by_schema, ValueType::Gauge, Seconds(*took),
                             {counted.schema, counted.table}));
    } else {
      out.Put(
          NewConstMetric(CountDurationDesc(), ValueType::Gauge, Seconds(*took), {counted.table}));
    }
  }
}

void EmitScrapeStats(platform::exposition::MetricSink& out, const ScrapeStats& stats,
                     const ScrapeTimes& times) {
  static const Desc scrape{
      .fq_name = "tablerow_exporter_scrape_duration_seconds",
      .help = "Seconds this scrape took, from reading the settings to closing its connections."};
  static const Desc listing{.fq_name = "tablerow_exporter_listing_duration_seconds",
                            .help = "Seconds this scrape took to list the tables."};
  static const Desc counts{
      .fq_name = "tablerow_exporter_counts_total",
      .help =
          "Table counts since the exporter started, by outcome: counted, reused (served "
          "from memory), shared (with a count already under way), failed, timed_out "
          "(stopped by db_count_timeout).",
      .variable_labels = {"outcome"}};
  static const Desc logins{
      .fq_name = "tablerow_exporter_logins_total",
      .help = "Logins to the database since the exporter started, by outcome: made, refused.",
      .variable_labels = {"outcome"}};
  static const Desc scrapes{.fq_name = "tablerow_exporter_scrapes_total",
                            .help = "Scrapes answered since the exporter started."};

  out.Put(NewConstMetric(scrape, ValueType::Gauge, Seconds(times.scrape)));
  if (times.listing) out.Put(NewConstMetric(listing, ValueType::Gauge, Seconds(*times.listing)));
  // Outcomes still at 0 are emitted too, so each series exists before its first event.
  for (size_t i = 0; i < kCountOutcomes; ++i) {
    out.Put(NewConstMetric(counts, ValueType::Counter,
                           static_cast<double>(stats.Counts(static_cast<CountOutcome>(i))),
                           {kOutcomeNames[i]}));
  }
  out.Put(NewConstMetric(logins, ValueType::Counter, static_cast<double>(stats.LoginsMade()),
                         {"made"}));
  out.Put(NewConstMetric(logins, ValueType::Counter, static_cast<double>(stats.LoginsRefused()),
                         {"refused"}));
  out.Put(NewConstMetric(scrapes, ValueType::Counter, static_cast<double>(stats.Scrapes())));
}

}  // namespace metrics
