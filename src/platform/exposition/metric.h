#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/exposition/metrics.pb.h"

namespace platform::exposition {

using MetricFamily = io::prometheus::client::MetricFamily;
using MetricType = io::prometheus::client::MetricType;

// Describes one metric family a collector emits: its fully qualified name,
// help text, the names of the labels each series fills in, and labels whose
// values are the same for every series.
struct Desc {
  std::string fq_name{};
  std::string help{};
  std::vector<std::string> variable_labels{};
  std::vector<std::pair<std::string, std::string>> const_labels{};
};

// One finished metric as a collector hands it over: the family it belongs to
// (name, help, type) and one series (labels, value, optional timestamp).
// Collectors of summaries or histograms fill `series` themselves.
struct Metric {
  std::string name{};
  std::string help{};
  MetricType type = io::prometheus::client::UNTYPED;
  io::prometheus::client::Metric series{};
};

// The type's word in the text format ("counter", "gauge", ...).
std::string_view TypeName(MetricType type);

enum class ValueType { Counter, Gauge, Untyped };

// A metric with a fixed value. `label_values` fill `desc.variable_labels` in
// order; their count must match. Labels come out sorted by name.
[[nodiscard]] Result<Metric> NewConstMetric(const Desc& desc, ValueType type, double value,
                                            const std::vector<std::string>& label_values = {});

}  // namespace platform::exposition
