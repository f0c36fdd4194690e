#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <memory>
#include <string>

#include "exporter/options.h"
#include "exporter/registry.h"
#include "metrics/clock.h"
#include "metrics/collector_state.h"
#include "metrics/table_counts.h"
#include "platform/exposition/metric.h"
#include "platform/exposition/metric_sink.h"

namespace metrics {

// The row-count collector: every scrape reads the database settings from its
// settings file (the process always gives the fixed path), connects, lists
// the base tables of the schema, counts every table at once and emits
// tablerow_mysql_up, then one tablerow_tablerow series per counted table
// (and, when counts may be reused, one tablerow_count_age_seconds series per
// table). Besides its descriptors it holds only the state its scrapes share
// (CollectorState), so overlapping scrapes may run at once.
class TablerowExporter final : public exporter::Metric {
 public:
  // `exporter_metrics`, when given, is read at every scrape: while it is
  // true the scrape also emits the exporter's own metrics (ScrapeStats). It
  // must outlive the collector (the command line's option cell does).
  explicit TablerowExporter(std::string settings_path = exporter::kDefaultConfigFile,
                            Clock clock = SteadyClock(), const bool* exporter_metrics = nullptr);

  boost::asio::awaitable<void> Collect(platform::exposition::MetricSink& out) override;

  // One scrape. Failures show only in what it emits (tablerow_mysql_up 0,
  // missing series) and in the lines it writes.
  boost::asio::awaitable<void> TablerowCollect(platform::exposition::MetricSink& out);

  // The lines of the scrapes so far go out.
  boost::asio::awaitable<bool> Flush(std::chrono::milliseconds timeout) override;

  // Scrapes under way start no further counts and their connections' work
  // ends at once (LiveScrapes::Stop); for the rest of the collector's life
  // no count starts.
  boost::asio::awaitable<size_t> Stop(std::chrono::milliseconds grace) override;

  // What the scrapes share, for tests that look at it.
  CollectorState& State() const { return *state_; }

 private:
  // tablerow_tablerow for each count, then, with `ages`, its age; with
  // `schemas`, labelled with the table's schema too.
  void putCounts(platform::exposition::MetricSink& out, const TableCounts& counts, bool ages,
                 bool schemas) const;
  // The scrape itself, without the exporter's own metrics; fills `times`.
  boost::asio::awaitable<void> scrape(platform::exposition::MetricSink& out,
                                      const std::shared_ptr<CollectorState>& state,
                                      ScrapeTimes& times, bool exporter_metrics);

  platform::exposition::Desc tablerow;
  platform::exposition::Desc mysql_up;
  platform::exposition::Desc count_age_;  // only with db_count_reuse set
  // The same two, labelled "schema" and "table": only with several schemas
  // (db_names, db_names_include).
  platform::exposition::Desc schema_tablerow_;
  platform::exposition::Desc schema_count_age_;
  std::string settings_path_;
  std::shared_ptr<CollectorState> state_;
  const bool* exporter_metrics_;
};

static_assert(std::derived_from<TablerowExporter, exporter::Metric>);

std::shared_ptr<TablerowExporter> NewTablerowExporter(
    std::string settings_path = exporter::kDefaultConfigFile, Clock clock = SteadyClock(),
    const bool* exporter_metrics = nullptr);

}  // namespace metrics
