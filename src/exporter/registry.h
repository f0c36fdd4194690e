#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/exposition/collector.h"
#include "platform/exposition/metric_sink.h"
#include "platform/exposition/registry.h"

namespace exporter {

// A collector of the program: Collect puts finished metrics into `out`.
using Metric = platform::exposition::Collector;

// The program's list of collectors, registered at process start and called in
// registration order on every gathering. It is itself one collector of the
// metric registry, declaring no descriptors, so that registry checks the
// metrics only against one another when it gathers.
class Registry final : public platform::exposition::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  // A snapshot of the list: later registrations do not show in it.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  // Calls every collector of the snapshot, one after another, without the lock held.
  boost::asio::awaitable<void> Collect(platform::exposition::MetricSink& out) override;
  // Flushes every collector, one after another, within `timeout` in all.
  boost::asio::awaitable<bool> Flush(std::chrono::milliseconds timeout) override;
  // Stops every collector, each with `grace`; returns how many collects were cut short.
  boost::asio::awaitable<size_t> Stop(std::chrono::milliseconds grace) override;

 private:
  std::vector<std::shared_ptr<Metric>> metrics;
  mutable std::shared_mutex mu;
};

static_assert(std::derived_from<Registry, platform::exposition::Collector>);

// The process-wide registry; it and its collectors live until the process exits.
Registry& ProcessRegistry();

// Registers the process-wide registry, as one collector, into `registry`.
// A refusal is an internal fault that ends the process.
void RegisterPrometheus(platform::exposition::Registry& registry);

}  // namespace exporter
