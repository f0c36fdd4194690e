#include "server/exporter_metrics.h"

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
  auto info = exposition::NewConstMetric(build_info, exposition::ValueType::Gauge, 1,
                                         {version, BuildRevision()});
  if (!info) return platform::Fail(info.error());
  if (auto r = registry.Register(std::make_shared<ConstCollector>(std::vector{std::move(*info)}));
      !r) {
    return r;
  }
  return registry.Register(std::make_shared<exposition::ProcessCollector>());
}

}  // namespace server
