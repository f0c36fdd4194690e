#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "platform/exposition/metric.h"
#include "platform/exposition/metric_sink.h"

namespace platform::exposition {

// A source of metrics. Collect runs once per gathering and may wait (on the
// network, a timer) without holding a thread; it may be called by overlapping
// gatherings at once. Collectors report failures through what they emit.
class Collector {
 public:
  virtual ~Collector() = default;

  // The families this collector may emit, checked once at registration. The
  // default declares none: such a collector is always accepted and its metrics
  // are checked only against one another when gathered.
  virtual std::vector<Desc> Describe() const { return {}; }

  virtual boost::asio::awaitable<void> Collect(MetricSink& out) = 0;
};

}  // namespace platform::exposition
