#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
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

  // For the stop of the process, before the server's last words: waits up to
  // `timeout`, without holding a thread, until what the collector wrote so
  // far (lines of its own) is out. True when nothing is left; the default
  // writes nothing.
  virtual boost::asio::awaitable<bool> Flush(std::chrono::milliseconds /*timeout*/) {
    co_return true;
  }

  // For the stop of the process, once no request is served any more: cuts
  // the collects under way short and waits up to `grace`, without holding a
  // thread, for them to end. Returns how many were under way; the default
  // has nothing to cut.
  virtual boost::asio::awaitable<size_t> Stop(std::chrono::milliseconds /*grace*/) { co_return 0; }
};

}  // namespace platform::exposition
