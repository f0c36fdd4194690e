// Runs of series (MetricRun) gather exactly as the same series put one
// metric at a time would: the same families, in the same order, and the same
// errors.

#include "platform/exposition/family_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/exposition/test_support.h"
#include "platform/exposition/text_writer.h"

namespace platform::exposition {
namespace {

using testing::Const;

// What arrives at a sink: single metrics, or several of one family as a run.
struct Arrival {
  // When this is set, metrics must not be empty, since BothWays takes the run's name, help and
  // type from the first element.
  bool run = false;
  std::vector<Metric> metrics;
};

// The text and the error of a gathering.
std::pair<std::string, std::string> Printed(const GatherResult& g) {
  // A gathering without an error gives an empty string, so one comparison of two pairs covers both
  // the text and the error message.
  return {WriteText(g.families), g.error ? g.error->message() : ""};
}

// `arrivals` gathered with each run as a run, and with every metric alone.
std::pair<GatherResult, GatherResult> BothWays(const std::vector<Arrival>& arrivals) {
  std::vector<Metric> metrics, alone;
  std::vector<PlacedRun> runs;
  for (const Arrival& a : arrivals) {
    // Keeps the arrival order across singles and runs, so both gatherings get the series in the
    // same sequence.
    alone.insert(alone.end(), a.metrics.begin(), a.metrics.end());
    if (!a.run) {
      metrics.insert(metrics.end(), a.metrics.begin(), a.metrics.end());
      continue;
    }
    // A run has one name, help and type for its series, taken from the first metric; the later
    // metrics give it just their series. A test case must therefore not mix names, helps or types
    // within one run, or the two gatherings would start from different input.
    const Metric& first = a.metrics.front();
    MetricRun run{.name = first.name, .help = first.help, .type = first.type, .series = {}};
    for (const Metric& m : a.metrics) run.series.push_back(m.series);
    // The number of single metrics that come ahead of the run. With one single first, as in the
    // case "in order, into a new family", it is 1; a single that arrives after the run leaves it
    // at 0.
    runs.push_back({.before = metrics.size(), .run = std::move(run)});
  }
  return {BuildFamilies(std::move(metrics), {}, std::move(runs)), BuildFamilies(std::move(alone))};
}

TEST(FamilyBuilderTest, ARunGathersAsItsSeriesOneByOne) {
  const Desc rows{.fq_name = "rows_total", .help = "Rows.", .variable_labels = {"table"}};
  const Desc other_help{.fq_name = "rows_total", .help = "Other.", .variable_labels = {"table"}};
  const Desc two{.fq_name = "rows_total", .help = "Rows.", .variable_labels = {"schema", "table"}};
  const Desc bad_name{.fq_name = "rows-total", .help = "Rows.", .variable_labels = {"table"}};
  const Desc bad_label{.fq_name = "rows_total", .help = "Rows.", .variable_labels = {"ta-ble"}};
  const Desc hist{.fq_name = "lat", .help = "Latency."};
  // The histogram lat writes its count as lat_count, so a counter family of that name collides
  // with it although the two family names differ.
  const Desc derived{.fq_name = "lat_count", .help = "Rows.", .variable_labels = {"table"}};
  const Desc up{.fq_name = "up", .help = "Up."};
  const auto c = [](const Desc& d, double v, std::vector<std::string> labels) {
    return Const(d, ValueType::Counter, v, labels);
  };
  Metric histogram{.name = "lat", .help = "Latency.", .type = MetricType::kHistogram, .series = {}};
  histogram.series.value = HistogramValue{.sample_count = 1, .sample_sum = 1, .buckets = {}};
  // The metric still has the type of a counter; just the value inside its series is a gauge, so
  // the mismatch shows when the series is looked at, not the run.
  Metric gauge_in_counters = c(rows, 4, {"d"});
  gauge_in_counters.series.value = GaugeValue{4};

  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
  };
  const Case cases[] = {
      {"in order, into a new family",
       {{false, {Const(up, ValueType::Gauge, 1)}},
        {true, {c(rows, 1, {"a"}), c(rows, 2, {"b"}), c(rows, 3, {"c"})}}}},
      {"after single series of its family",
       {{false, {c(rows, 1, {"a"})}}, {true, {c(rows, 2, {"b"}), c(rows, 3, {"c"})}}}},
      {"out of order", {{true, {c(rows, 2, {"b"}), c(rows, 1, {"a"}), c(rows, 3, {"c"})}}}},
      {"a series put before",
       {{false, {c(rows, 2, {"b"})}}, {true, {c(rows, 1, {"a"}), c(rows, 2, {"b"})}}}},
      {"a series twice in the run", {{true, {c(rows, 1, {"a"}), c(rows, 1, {"a"})}}}},
      {"a value not UTF-8",
       {{true, {c(rows, 1, {"a"}), c(rows, 2, {"b\xff"}), c(rows, 3, {"c"})}}}},
      {"other help than its family",
       {{false, {c(rows, 1, {"a"})}}, {true, {c(other_help, 2, {"b"})}}}},
      {"an invalid name", {{true, {c(bad_name, 1, {"a"}), c(bad_name, 2, {"b"})}}}},
      {"a label name invalid in its second series",
       {{true, {c(rows, 1, {"a"}), c(bad_label, 2, {"b"})}}}},
      {"two labels, then one", {{true, {c(two, 1, {"s", "a"}), c(rows, 2, {"b"})}}}},
      {"a value of another type", {{true, {c(rows, 1, {"a"}), gauge_in_counters}}}},
      {"a derived name taken", {{false, {histogram}}, {true, {c(derived, 1, {"a"})}}}},
      {"a single series after it, a repeat",
       {{true, {c(rows, 1, {"a"}), c(rows, 2, {"b"})}}, {false, {c(rows, 3, {"a"})}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const auto [as_runs, alone] = BothWays(tc.arrivals);
    // The two ways are held against each other and not against written-out text, so a new case
    // needs no expected output. The next test pins the actual text.
    EXPECT_EQ(Printed(as_runs), Printed(alone));
  }
}

// The run with table b arrives first and the single with table a second, so the expected text, a
// before b, shows that the order comes from the labels and not from arrival.
TEST(FamilyBuilderTest, AnOrderedRunKeepsItsSeriesAndSortsWithOthers) {
  const Desc rows{.fq_name = "rows_total", .help = "Rows.", .variable_labels = {"table"}};
  const auto [as_runs, alone] = BothWays({{true, {Const(rows, ValueType::Counter, 2, {"b"})}},
                                          {false, {Const(rows, ValueType::Counter, 1, {"a"})}}});
  EXPECT_EQ(Printed(as_runs).first,
            "# HELP rows_total Rows.\n# TYPE rows_total counter\nrows_total{table=\"a\"} "
            "1\nrows_total{table=\"b\"} 2\n");
  EXPECT_EQ(Printed(as_runs), Printed(alone));
}

}  // namespace
}  // namespace platform::exposition
