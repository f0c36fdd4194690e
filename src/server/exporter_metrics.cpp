/*
 * Supplies metrics about the exporter itself, in two ways. RegisterExporterMetrics puts a fixed
 * build-info metric, wrapped in a ConstCollector, and a process collector into the registry, which
 * then gathers them like other collectors. AddScrapeTimeout works after gathering instead, because
 * its value comes from a header of the single request being answered.
 */
#include "server/exporter_metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "platform/exposition/collector.h"
#include "platform/exposition/process_collector.h"

#ifndef TABLEROW_REVISION
#define TABLEROW_REVISION ""
#endif

namespace server {

namespace {

using platform::exposition::Metric;

// Emits the same metrics on every gathering.
class ConstCollector final : public platform::exposition::Collector {
 public:
  explicit ConstCollector(std::vector<Metric> metrics) : metrics_(std::move(metrics)) {}
  boost::asio::awaitable<void> Collect(platform::exposition::MetricSink& out) override {
    for (const Metric& metric : metrics_) out.Put(metric);
    // Nothing is awaited here; co_return is what makes the function a coroutine, as the
    // interface's return type requires.
    co_return;
  }

 private:
  std::vector<Metric> metrics_;
};

}  // namespace

std::string BuildRevision() {
  const std::string revision = TABLEROW_REVISION;
  return revision.empty() ? "unknown" : revision;
}

platform::Result<void> RegisterExporterMetrics(platform::exposition::Registry& registry,
                                               const std::string& version) {
  namespace exposition = platform::exposition;
  const exposition::Desc build_info{
      .fq_name = "tablerow_exporter_build_info",
      .help =
          "A metric with a constant '1' value labeled by version and revision from which "
          "tablerow_exporter was built.",
      .variable_labels = {"version", "revision"}};
  // Label values pair with variable_labels by position, so both lists must keep the order version,
  // revision.
  auto info = exposition::NewConstMetric(build_info, exposition::ValueType::Gauge, 1,
                                         {version, BuildRevision()});
  if (!info) return platform::Fail(info.error());
  if (auto r = registry.Register(std::make_shared<ConstCollector>(std::vector{std::move(*info)}));
      !r) {
    return r;
  }
  return registry.Register(std::make_shared<exposition::ProcessCollector>());
}

void AddScrapeTimeout(platform::exposition::GatherResult& gathered, std::string_view header) {
  namespace exposition = platform::exposition;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  // The whole header must be one number: "9.5" passes, while "10s" stops at the s and an empty
  // header fails to parse. The finite test is needed because from_chars also accepts "inf" and
  // "nan".
  if (ec != std::errc() || end != header.data() + header.size() || !std::isfinite(seconds) ||
      seconds <= 0) {
    return;
  }
  exposition::MetricFamily family{
      .name = "tablerow_exporter_scrape_timeout_seconds",
      .help = "The time limit in seconds that the scraper announced for this scrape.",
      .type = exposition::MetricType::kGauge,
      .series = {exposition::Series{.value = exposition::GaugeValue{seconds}}}};
  auto& families = gathered.families;
  // The binary search relies on families being sorted by name, and inserting at the position found
  // keeps them so. A family already present under this name is left as it is.
  const auto at = std::lower_bound(
      families.begin(), families.end(), family.name,
      [](const exposition::MetricFamily& f, const std::string& name) { return f.name < name; });
  if (at != families.end() && at->name == family.name) return;
  families.insert(at, std::move(family));
}

}  // namespace server
