/*
 * Keeps a lock-guarded list of collectors and passes Collect, Flush and Stop on to them in
 * registration order. Those three walk a copy from GetMetrics, so no coroutine suspends while
 * holding the mutex.
 */
#include "exporter/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace exporter {

namespace {

// Gone at exit, after everything that serves has ended, so that its
// collectors' last lines still go out.
const std::shared_ptr<Registry>& processRegistry() {
  static const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  return registry;
}

}  // namespace

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

boost::asio::awaitable<void> Registry::Collect(platform::exposition::MetricSink& out) {
  for (const auto& metric : GetMetrics()) co_await metric->Collect(out);
}

boost::asio::awaitable<bool> Registry::Flush(std::chrono::milliseconds timeout) {
  // One deadline covers the whole list: given 500 ms, if the first collector takes 200, the second
  // is offered about 300.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool all = true;
  for (const auto& metric : GetMetrics()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the remainder is negative and becomes zero. The await stands left of &&,
    // so an earlier false cannot skip this flush.
    all = co_await metric->Flush(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  co_return all;
}

boost::asio::awaitable<size_t> Registry::Stop(std::chrono::milliseconds grace) {
  size_t cut = 0;
  // Unlike in Flush, the time is not shared: three collectors given 5 s each may take 15 s
  // together.
  for (const auto& metric : GetMetrics()) cut += co_await metric->Stop(grace);
  co_return cut;
}

Registry& ProcessRegistry() { return *processRegistry(); }

void RegisterPrometheus(platform::exposition::Registry& registry) {
  if (auto r = registry.Register(processRegistry()); !r) {
    std::fputs(fmt::format("{}\n", r.error()).c_str(), stderr);
    std::exit(1);
  }
}

}  // namespace exporter
