#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/exposition/collector.h"
#include "platform/exposition/family_builder.h"

namespace platform::exposition {

// The metric registry: holds collectors and gathers their metrics into checked,
// sorted families. Register and Gather may be called from any thread;
// overlapping gatherings each call the collectors registered when they began.
class Registry {
 public:
  // Accepts a collector. A collector declaring no descriptors is always
  // accepted; declared descriptors must be valid and agree with those already
  // registered (same help and label names per name, no family twice).
  [[nodiscard]] Result<void> Register(std::shared_ptr<Collector> collector);

  // Calls every collector in registration order, one after another, on the
  // caller's executor, then checks and sorts what they emitted. `abandon`
  // tells the collectors when nobody waits for the answer any more.
  boost::asio::awaitable<GatherResult> Gather(MetricSink::AbandonWatch abandon = {}) const;

 private:
  struct Declared {
    std::string help;
    std::set<std::string> label_names;
  };

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, Declared> declared_;  // by fully qualified name
  std::set<std::string> declared_ids_;        // name and const label values
};

}  // namespace platform::exposition
