#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/exposition/collector.h"
#include "platform/exposition/metric_sink.h"
#include "platform/exposition/registry.h"

namespace exporter {

// A collector of the program: one operation, which puts finished metrics into `out`.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual boost::asio::awaitable<void> Collect(platform::exposition::MetricSink& out) = 0;
};

// The program's list of collectors, registered at process start and called in
// registration order on every gathering.
class Registry {
 public:
  void Register(std::shared_ptr<Metric> metric);
  // A snapshot of the list: later registrations do not show in it.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  // Declares no descriptors, so the metric registry checks the metrics only
  // against one another when it gathers.
  std::vector<platform::exposition::Desc> Describe() const { return {}; }
  // Calls every collector of the snapshot, one after another, without the lock held.
  boost::asio::awaitable<void> Collect(platform::exposition::MetricSink& out) const;

 private:
  std::vector<std::shared_ptr<Metric>> metrics;
  mutable std::shared_mutex mu;
};

// The process-wide registry.
Registry& ProcessRegistry();

// Registers the process-wide registry, as one collector, into `registry`.
// A refusal is an internal fault that ends the process.
void RegisterPrometheus(platform::exposition::Registry& registry);

}  // namespace exporter
