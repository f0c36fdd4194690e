#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/exposition/family_builder.h"
#include "platform/exposition/metric.h"

namespace platform::exposition {

// Where collectors put what they collect during one gathering. Keeps the order
// of arrival and owns every metric put into it. Safe to fill from several
// coroutines at once, so a collector may fan its work out.
class MetricSink {
 public:
  // Runs `on_gone` once nobody will read the gathering's answer any more
  // (the client that asked for it has left), from whichever thread notices,
  // or at once when that is known already; never after the returned token
  // is destroyed. `on_gone` may only post work or set a flag.
  using AbandonWatch = std::function<std::shared_ptr<void>(std::function<void()> on_gone)>;

  MetricSink() = default;
  explicit MetricSink(AbandonWatch abandon) : abandon_(std::move(abandon)) {}
  MetricSink(const MetricSink&) = delete;
  MetricSink& operator=(const MetricSink&) = delete;

  void Put(Metric&& metric) {
    std::lock_guard lock(mu_);
    metrics_.push_back(std::move(metric));
  }
  void Put(const Metric& metric) { Put(Metric(metric)); }

  // A metric that could not be made fails the gathering with its error.
  void Put(Result<Metric>&& metric) {
    if (metric) {
      Put(std::move(*metric));
    } else {
      ReportError(std::move(metric.error()));
    }
  }

  // The series of `run`, gathered as if each were put here as a Metric of
  // the run's family, in the run's order, at this point of the arrivals.
  void Put(MetricRun&& run) {
    std::lock_guard lock(mu_);
    runs_.push_back({.before = metrics_.size(), .run = std::move(run)});
  }

  // Room for `n` more metrics, for a collector that knows how many it puts.
  void Reserve(size_t n) {
    std::lock_guard lock(mu_);
    metrics_.reserve(metrics_.size() + n);
  }

  void ReportError(Error error) {
    std::lock_guard lock(mu_);
    errors_.push_back(std::move(error));
  }

  // Watches for the end of the gathering's reader (see AbandonWatch); the
  // token unsubscribes when destroyed. Nothing ever runs `on_gone` where the
  // gathering side gave no watch.
  [[nodiscard]] std::shared_ptr<void> OnAbandoned(std::function<void()> on_gone) const {
    return abandon_ ? abandon_(std::move(on_gone)) : nullptr;
  }

  std::vector<Metric> TakeMetrics() {
    std::lock_guard lock(mu_);
    return std::exchange(metrics_, {});
  }

  // The runs put, each with the number of metrics put before it.
  std::vector<PlacedRun> TakeRuns() {
    std::lock_guard lock(mu_);
    return std::exchange(runs_, {});
  }

  std::vector<Error> TakeErrors() {
    std::lock_guard lock(mu_);
    return std::exchange(errors_, {});
  }

 private:
  const AbandonWatch abandon_;
  std::mutex mu_;
  std::vector<Metric> metrics_;
  std::vector<PlacedRun> runs_;
  std::vector<Error> errors_;
};

}  // namespace platform::exposition
