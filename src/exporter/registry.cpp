/*
 * Keeps the program's collectors behind a lock and presents them to the metric registry as one
 * collector. A gathering enters RegistryCollector::Collect, which awaits Registry::Collect, which
 * in turn awaits each metric with the same sink.
 */
#include "exporter/registry.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace exporter {

namespace {

// Lets the metric registry call the process-wide registry as one collector.
class RegistryCollector final : public platform::exposition::Collector {
 public:
  explicit RegistryCollector(const Registry& registry) : registry_(registry) {}
  std::vector<platform::exposition::Desc> Describe() const override { return registry_.Describe(); }
  boost::asio::awaitable<void> Collect(platform::exposition::MetricSink& out) override {
    co_await registry_.Collect(out);
  }

 private:
  // Not owned: the registry must outlive this collector, as the static in ProcessRegistry does.
  const Registry& registry_;
};

}  // namespace

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

boost::asio::awaitable<void> Registry::Collect(platform::exposition::MetricSink& out) const {
  // The loop runs over the copy GetMetrics returns, whose shared pointers keep the metrics alive
  // across suspensions; a Register meanwhile cannot invalidate the iteration.
  for (const auto& metric : GetMetrics()) co_await metric->Collect(out);
}

Registry& ProcessRegistry() {
  static Registry registry;
  return registry;
}

void RegisterPrometheus(platform::exposition::Registry& registry) {
  if (auto r = registry.Register(std::make_shared<RegistryCollector>(ProcessRegistry())); !r) {
    std::fputs(fmt::format("{}\n", r.error()).c_str(), stderr);
    std::exit(1);
  }
}

}  // namespace exporter
