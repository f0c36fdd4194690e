/*
 * Builds series and metrics that carry one fixed value, and maps between the enums, type words and
 * value alternatives that describe them. NewConstMetric and AddConstSeries go through the same two
 * steps: the label count is checked against the Desc, then FillConstSeries lays out labels and
 * value. NewConstMetric gives each metric its own copy of name and help, while AddConstSeries
 * extends a MetricRun that holds them once.
 */
#include "platform/exposition/metric.h"

#include <algorithm>
#include <variant>

namespace platform::exposition {

namespace {

// Values is a span of strings or an initializer_list of string_views, so both kinds of caller
// share one check. FillConstSeries indexes variable_labels by position without a bounds check and
// depends on this having passed.
template <class Values>
Result<void> CheckCardinality(const Desc& desc, const Values& label_values) {
  if (label_values.size() != desc.variable_labels.size()) {
    return Fail("inconsistent label cardinality: expected {} label values but got {} for metric {}",
                desc.variable_labels.size(), label_values.size(), desc.fq_name);
  }
  return {};
}

// Fills `series`, which is new, once the cardinality is known to fit.
template <class Values>
void FillConstSeries(Series& series, const Desc& desc, ValueType type, double value,
                     const Values& label_values) {
  Labels& labels = series.labels;
  labels.reserve(desc.const_labels.size() + label_values.size());
  for (const auto& [name, val] : desc.const_labels) labels.emplace_back(name, val);
  size_t i = 0;
  for (const auto& val : label_values) {
    labels.emplace_back(desc.variable_labels[i++], std::string(val));
  }
  // Compares names alone, and the sort below is stable, so a constant and a variable label of the
  // same name both stay, the constant one first. A constant label "zone" and a variable label "db"
  // come out as "db", "zone".
  const auto by_name = [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; };
  // A sort would take a buffer from the heap even for a single label.
  if (!std::is_sorted(labels.begin(), labels.end(), by_name)) {
    std::stable_sort(labels.begin(), labels.end(), by_name);
  }

  // A number cast to ValueType that names no enumerator leaves the value at std::monostate, which
  // CarriesValueOf rejects for every type.
  switch (type) {
    case ValueType::Counter:
      series.value = CounterValue{value};
      break;
    case ValueType::Gauge:
      series.value = GaugeValue{value};
      break;
    case ValueType::Untyped:
      series.value = UntypedValue{value};
      break;
  }
}

template <class Values>
Result<Series> MakeConstSeries(const Desc& desc, ValueType type, double value,
                               const Values& label_values) {
  if (auto fits = CheckCardinality(desc, label_values); !fits) return Fail(fits.error());
  Series series;
  FillConstSeries(series, desc, type, value, label_values);
  return series;
}

template <class Values>
Result<Metric> MakeConstMetric(const Desc& desc, ValueType type, double value,
                               const Values& label_values) {
  auto series = MakeConstSeries(desc, type, value, label_values);
  if (!series) return Fail(series.error());
  return Metric{
      .name = desc.fq_name, .help = desc.help, .type = TypeOf(type), .series = std::move(*series)};
}

}  // namespace

Result<Metric> NewConstMetric(const Desc& desc, ValueType type, double value,
                              std::span<const std::string> label_values) {
  return MakeConstMetric(desc, type, value, label_values);
}

Result<Metric> NewConstMetric(const Desc& desc, ValueType type, double value,
                              std::initializer_list<std::string_view> label_values) {
  return MakeConstMetric(desc, type, value, label_values);
}

MetricType TypeOf(ValueType type) {
  switch (type) {
    case ValueType::Counter:
      return MetricType::kCounter;
    case ValueType::Gauge:
      return MetricType::kGauge;
    case ValueType::Untyped:
      return MetricType::kUntyped;
  }
  return MetricType::kUntyped;
}

Result<void> AddConstSeries(MetricRun& run, const Desc& desc, ValueType type, double value,
                            std::initializer_list<std::string_view> label_values) {
  // Checked before emplace_back, so a mismatch leaves the run as it was instead of with an empty
  // series at its end.
  if (auto fits = CheckCardinality(desc, label_values); !fits) return fits;
  FillConstSeries(run.series.emplace_back(), desc, type, value, label_values);
  return {};
}

MetricRun NewRun(const Desc& desc, ValueType type, size_t series) {
  MetricRun run{.name = desc.fq_name, .help = desc.help, .type = TypeOf(type), .series = {}};
  // Appending beyond this capacity still works, but the vector then reallocates and moves the
  // series already in it.
  run.series.reserve(series);
  return run;
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      return "untyped";
  }
  // Reached for a number cast to MetricType that names no enumerator.
  return "untyped";
}

// Looks at which alternative the variant holds, not at the number inside. A series still at
// std::monostate matches no type, and no series matches an unknown type.
bool CarriesValueOf(const Series& series, MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return std::holds_alternative<CounterValue>(series.value);
    case MetricType::kGauge:
      return std::holds_alternative<GaugeValue>(series.value);
    case MetricType::kSummary:
      return std::holds_alternative<SummaryValue>(series.value);
    case MetricType::kHistogram:
      return std::holds_alternative<HistogramValue>(series.value);
    case MetricType::kUntyped:
      return std::holds_alternative<UntypedValue>(series.value);
  }
  return false;
}

}  // namespace platform::exposition
