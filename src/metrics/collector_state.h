#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "metrics/clock.h"
#include "metrics/count_memory.h"
#include "metrics/live_scrapes.h"
#include "metrics/open_ahead.h"
#include "metrics/scrape_stats.h"
#include "metrics/settings_reader.h"
#include "metrics/std_logger.h"
#include "platform/core/error.h"
#include "platform/core/single_flight.h"
#include "platform/mysql/connection_budget.h"
#include "platform/mysql/kept_connections.h"

namespace metrics {

// Everything the scrapes of one collector share beyond a single scrape, in
// one place: the collector owns it, each scrape and counting worker holds it
// for as long as it runs, and the stop reaches it through the collector.
// Nothing of it is process-wide, so each collector (a test's own, say) starts
// afresh. Every member is safe for concurrent use.
struct CollectorState {
  explicit CollectorState(Clock now = SteadyClock()) : clock(std::move(now)) {}

  // Declared first, gone last: the others may still log while they go.
  StdLogger log;
  const Clock clock;
  SettingsReader settings;
  LiveScrapes live;
  // Counts under way, by CountKey: overlapping scrapes share one count.
  platform::SingleFlight<platform::Result<int64_t>> counts_under_way;
  // Exact counts kept for reuse (db_count_reuse).
  CountMemory memory;
  LastWorkers last_workers;
  // With db_max_connections, the connections of every scrape of one server
  // and account come out of one budget (see ScrapePlan::budget_key).
  platform::mysql::ConnectionBudgets budgets;
  // With db_connection_keep, the connections a scrape left idle, logged in
  // for the next scrape of the same settings.
  const std::shared_ptr<platform::mysql::KeptConnections> kept =
      std::make_shared<platform::mysql::KeptConnections>();
  // What the scrapes tell of themselves (--web.enable-exporter-metrics).
  ScrapeStats stats;
};

}  // namespace metrics
