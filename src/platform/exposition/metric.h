#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/error.h"

namespace platform::exposition {

// The metric types of the exposition formats, numbered as the protobuf
// format numbers them on the wire.
enum class MetricType : int {
  kCounter = 0,
  kGauge = 1,
  kSummary = 2,
  kUntyped = 3,
  kHistogram = 4
};

// Whether `type` is one of the above (a collector may cast any number).
constexpr bool IsKnown(MetricType type) {
  return static_cast<int>(type) >= static_cast<int>(MetricType::kCounter) &&
         static_cast<int>(type) <= static_cast<int>(MetricType::kHistogram);
}

// Describes one metric family a collector emits: its fully qualified name,
// help text, the names of the labels each series fills in, and labels whose
// values are the same for every series.
struct Desc {
  std::string fq_name{};
  std::string help{};
  std::vector<std::string> variable_labels{};
  std::vector<std::pair<std::string, std::string>> const_labels{};
};

struct LabelPair {
  std::string name{};
  std::string value{};
};

// Most series carry a label or none: one is kept in place, off the heap.
using Labels = boost::container::small_vector<LabelPair, 1>;

struct CounterValue {
  double value = 0;
};
struct GaugeValue {
  double value = 0;
};
struct UntypedValue {
  double value = 0;
};
struct Quantile {
  double quantile = 0;
  double value = 0;
};
struct SummaryValue {
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles{};
};
struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};
struct HistogramValue {
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets{};
};

// What a series carries; the alternative must match its family's type.
using SeriesValue = std::variant<std::monostate, CounterValue, GaugeValue, UntypedValue,
                                 SummaryValue, HistogramValue>;

// One series of a family: its labels, its value and an optional timestamp.
struct Series {
  Labels labels{};
  SeriesValue value{};
  std::optional<int64_t> timestamp_ms{};
};

// A gathered family: its series sorted by label values. A family without help
// prints no HELP line.
struct MetricFamily {
  std::string name{};
  std::optional<std::string> help{};
  MetricType type = MetricType::kUntyped;
  std::vector<Series> series{};
};

// One finished metric as a collector hands it over: the family it belongs to
// (name, help, type) and one series. Collectors of summaries or histograms
// fill `series` themselves.
struct Metric {
  std::string name{};
  std::string help{};
  MetricType type = MetricType::kUntyped;
  Series series{};
};

// Many series of one family at once, for a collector that has many: the
// family's name, help and type once for all of them, rather than a Metric
// for each.
struct MetricRun {
  std::string name{};
  std::string help{};
  MetricType type = MetricType::kUntyped;
  std::vector<Series> series{};
};

// The type's word in the text format ("counter", "gauge", ...).
std::string_view TypeName(MetricType type);

// Whether `series` carries the kind of value that `type` names.
bool CarriesValueOf(const Series& series, MetricType type);

enum class ValueType { Counter, Gauge, Untyped };

// A metric with a fixed value. `label_values` fill `desc.variable_labels` in
// order; their count must match. Labels come out sorted by name.
[[nodiscard]] Result<Metric> NewConstMetric(const Desc& desc, ValueType type, double value,
                                            std::span<const std::string> label_values);
[[nodiscard]] Result<Metric> NewConstMetric(
    const Desc& desc, ValueType type, double value,
    std::initializer_list<std::string_view> label_values = {});

// The metric type a ValueType names.
MetricType TypeOf(ValueType type);

// The series alone of NewConstMetric, made in place at the end of `run` (of
// `desc`'s family): no series moves.
[[nodiscard]] Result<void> AddConstSeries(MetricRun& run, const Desc& desc, ValueType type,
                                          double value,
                                          std::initializer_list<std::string_view> label_values);
// A run for `desc`'s family, with room for `series` series.
MetricRun NewRun(const Desc& desc, ValueType type, size_t series);

}  // namespace platform::exposition
