#pragma once

// What a collector's scrapes tell of themselves with
// --web.enable-exporter-metrics: how long the scrape and its listing took,
// how long each table's last count took, and, over the process's life, the
// counts by outcome, the logins and the scrapes.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "metrics/table_counts.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/exposition/metric_sink.h"

namespace metrics {

// How one table's count in one scrape ended.
enum class CountOutcome : size_t {
  kCounted,   // this scrape's own count succeeded
  kReused,    // served from memory (db_count_reuse), no query
  kShared,    // taken from a count already under way, in this or an overlapping scrape
  kFailed,    // this scrape's own count failed, but not for its time limit
  kTimedOut,  // this scrape's own count was stopped by db_count_timeout
};
inline constexpr size_t kCountOutcomes = 5;

// The outcome of a count this scrape made itself, from its result. A failure
// is the time limit's when a limit was set and the client's deadline passed
// or the server stopped the statement (MariaDB's max_statement_time, MySQL's
// max_execution_time) or its wait for a lock.
CountOutcome OwnCountOutcome(const platform::Result<int64_t>& count, platform::Duration timeout);

// The counters of one collector, shared by its scrapes; safe for concurrent use.
class ScrapeStats {
 public:
  void Count(CountOutcome outcome) {
    counts_[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  }
  void Logins(int64_t made, int64_t refused) {
    logins_made_.fetch_add(made, std::memory_order_relaxed);
    logins_refused_.fetch_add(refused, std::memory_order_relaxed);
  }
  void ScrapeAnswered() { scrapes_.fetch_add(1, std::memory_order_relaxed); }

  // Whether the last count durations are kept: only while they are exposed,
  // so that a process without the option keeps no entry per table.
  void KeepDurations(bool keep) { keep_durations_.store(keep, std::memory_order_relaxed); }
  bool KeepsDurations() const { return keep_durations_.load(std::memory_order_relaxed); }
  // The count of `key` (a CountKey) just took `took`.
  void CountTook(const std::string& key, platform::Duration took);
  // How long the last count of `key` took, when one was kept.
  std::optional<platform::Duration> LastCountTook(const std::string& key) const;

  int64_t Counts(CountOutcome outcome) const {
    return counts_[static_cast<size_t>(outcome)].load(std::memory_order_relaxed);
  }
  int64_t LoginsMade() const { return logins_made_.load(std::memory_order_relaxed); }
  int64_t LoginsRefused() const { return logins_refused_.load(std::memory_order_relaxed); }
  int64_t Scrapes() const { return scrapes_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<int64_t>, kCountOutcomes> counts_{};
  std::atomic<int64_t> logins_made_{0};
  std::atomic<int64_t> logins_refused_{0};
  std::atomic<int64_t> scrapes_{0};
  std::atomic<bool> keep_durations_{false};
  mutable std::mutex mu_;
  std::unordered_map<std::string, platform::Duration> last_took_;  // by CountKey
};

// What one scrape measured of itself.
struct ScrapeTimes {
  platform::Duration scrape{};                  // from the settings read to the pool closed
  std::optional<platform::Duration> listing{};  // when the tables were listed
};

// Emits tablerow_exporter_count_duration_seconds for each table served
// whose last count is known; `database` is the database of `served`, and with
// `schemas` each table's schema replaces its schema (and labels the series).
void EmitCountDurations(platform::exposition::MetricSink& out, const ScrapeStats& stats,
                        Database database, const TableCounts& served, bool schemas);

// Emits the rest of the exporter's own families for the scrape being
// answered: tablerow_exporter_scrape_duration_seconds,
// _listing_duration_seconds (when it listed), and the lifetime counters
// _counts_total by outcome, _logins_total by outcome and _scrapes_total.
void EmitScrapeStats(platform::exposition::MetricSink& out, const ScrapeStats& stats,
                     const ScrapeTimes& times);

}  // namespace metrics
