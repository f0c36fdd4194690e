#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/exposition/metric.h"

namespace platform::exposition {

// Where collectors put what they collect during one gathering. Keeps the order
// of arrival and owns every metric put into it. Safe to fill from several
// coroutines at once, so a collector may fan its work out.
class MetricSink {
 public:
  MetricSink() = default;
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

  // Room for `n` more metrics, for a collector that knows how many it puts.
  void Reserve(size_t n) {
    std::lock_guard lock(mu_);
    metrics_.reserve(metrics_.size() + n);
  }

  void ReportError(Error error) {
    std::lock_guard lock(mu_);
    errors_.push_back(std::move(error));
  }

  std::vector<Metric> TakeMetrics() {
    std::lock_guard lock(mu_);
    return std::exchange(metrics_, {});
  }

  std::vector<Error> TakeErrors() {
    std::lock_guard lock(mu_);
    return std::exchange(errors_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Metric> metrics_;
  std::vector<Error> errors_;
};

}  // namespace platform::exposition
