#include "platform/exposition/metric.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>

namespace platform::exposition {

namespace pb = io::prometheus::client;

Result<Metric> NewConstMetric(const Desc& desc, ValueType type, double value,
                              const std::vector<std::string>& label_values) {
  if (label_values.size() != desc.variable_labels.size()) {
    return Fail("inconsistent label cardinality: expected {} label values but got {} for metric {}",
                desc.variable_labels.size(), label_values.size(), desc.fq_name);
  }
  Metric m{.name = desc.fq_name, .help = desc.help, .type = pb::UNTYPED, .series = {}};

  // Made for every series: a handful of labels stay off the heap.
  boost::container::small_vector<std::pair<std::string_view, std::string_view>, 8> labels;
  labels.reserve(desc.const_labels.size() + label_values.size());
  for (const auto& [name, val] : desc.const_labels) labels.emplace_back(name, val);
  for (size_t i = 0; i < label_values.size(); ++i) {
    labels.emplace_back(desc.variable_labels[i], label_values[i]);
  }
  const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  // A sort would take a buffer from the heap even for a single label.
  if (!std::is_sorted(labels.begin(), labels.end(), by_name)) {
    std::stable_sort(labels.begin(), labels.end(), by_name);
  }
  for (const auto& [name, val] : labels) {
    pb::LabelPair* pair = m.series.add_label();
    pair->set_name(std::string(name));
    pair->set_value(std::string(val));
  }

  switch (type) {
    case ValueType::Counter:
      m.type = pb::COUNTER;
      m.series.mutable_counter()->set_value(value);
      break;
    case ValueType::Gauge:
      m.type = pb::GAUGE;
      m.series.mutable_gauge()->set_value(value);
      break;
    case ValueType::Untyped:
      m.type = pb::UNTYPED;
      m.series.mutable_untyped()->set_value(value);
      break;
  }
  return m;
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case io::prometheus::client::COUNTER:
      return "counter";
    case io::prometheus::client::GAUGE:
      return "gauge";
    case io::prometheus::client::SUMMARY:
      return "summary";
    case io::prometheus::client::HISTOGRAM:
      return "histogram";
    case io::prometheus::client::UNTYPED:
      return "untyped";
  }
  return "untyped";
}

}  // namespace platform::exposition
