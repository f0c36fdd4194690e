/*
 * Pins the text form down to the byte. The first test goes through the number format, once as a
 * returned string and once appended to existing text. The others build families by hand with
 * WithLabels, pass them to WriteText and compare the complete output, so a change to line order,
 * escaping or number format shows up as a difference in the expected strings.
 */
#include "platform/exposition/text_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/exposition/float_format.h"

namespace platform::exposition {
namespace {

TEST(FormatFloat, ShortestDigitsExponentOutsideMinus4To6) {
  struct Case {
    double in;
    std::string_view want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The cases sit on both sides of each switch to exponents: 999999 stays plain and 1e6 becomes
  // 1e+06; 0.0001 stays plain and 0.00001 becomes 1e-05. An exponent has a sign and at least two
  // digits. 0.1 + 0.2 needs 17 digits to read back as the same double, while 0.1 needs one.
  // Negative zero loses its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {42, "42"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {12345.678, "12345.678"},
      {100000, "100000"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
    // Starts from text that is not empty, to show that AppendFloat adds to the string and does not
    // replace it.
    std::string appended = "x ";
    AppendFloat(appended, c.in);
    EXPECT_EQ(appended, "x " + std::string(c.want));
  }
}

// Labels stay in the order given, without sorting, so the expected text has to list them the same
// way.
Series WithLabels(std::initializer_list<std::pair<std::string, std::string>> labels,
                  SeriesValue value) {
  Series s{.labels = {}, .value = std::move(value), .timestamp_ms = std::nullopt};
  for (const auto& [name, label_value] : labels) s.labels.push_back({name, label_value});
  return s;
}

TEST(WriteText, GoldenOutputForEveryType) {
  const double inf = std::numeric_limits<double>::infinity();
  Series c2 = WithLabels({{"code", "500"}, {"path", "/"}}, CounterValue{0.5});
  // Milliseconds, written after the value; a series without a timestamp ends at its value.
  c2.timestamp_ms = 1700000000123;
  // The first help text and one label value both hold a newline, a backslash and quotes, because
  // the two escape differently: quotes stay as they are in help but get a backslash in a label
  // value. A missing help gives no HELP line, while an empty one gives a HELP line with nothing
  // after the name.
  const std::vector<MetricFamily> families = {
      {.name = "app_requests_total",
       .help = "Requests by path.\nSecond line with \\ backslash and \"quotes\".",
       .type = MetricType::kCounter,
       .series = {WithLabels({{"code", "200"}, {"path", "/a\"b\\c\nd"}}, CounterValue{1234567}),
                  c2}},
      // No help: no HELP line.
      {.name = "app_temperature",
       .help = std::nullopt,
       .type = MetricType::kGauge,
       .series = {WithLabels({}, GaugeValue{-inf})}},
      {.name = "app_thing",
       .help = "",
       .type = MetricType::kUntyped,
       .series = {WithLabels({{"k", "v"}}, UntypedValue{std::nan("")})}},
      {.name = "app_latency_seconds",
       .help = "Latency.",
       .type = MetricType::kSummary,
       .series = {WithLabels(
           {{"op", "get"}},
           SummaryValue{
               .sample_count = 3, .sample_sum = 0.75, .quantiles = {{0.5, 0.25}, {0.99, 0.4}}})}},
      {.name = "app_size_bytes",
       .help = "Sizes.",
       .type = MetricType::kHistogram,
       .series = {WithLabels({}, HistogramValue{.sample_count = 7,
                                                .sample_sum = 5e6,
                                                .buckets = {{1024, 2}, {1e6, 5}}}),
                  // A histogram that already ends in +Inf gets no second +Inf bucket.
                  WithLabels({{"z", "1"}},
                             HistogramValue{
                                 .sample_count = 1, .sample_sum = 1, .buckets = {{inf, 1}}})}},
  };

  // Bucket counts are cumulative: 2 up to 1024, 5 up to 1e6, and the +Inf bucket added at the end
  // takes the sample count, 7. The labels le and quantile come after the series' own, and the _sum
  // and _count lines go without them.
  EXPECT_EQ(WriteText(families),
            "# HELP app_requests_total Requests by path.\\nSecond line with \\\\ backslash and "
            "\"quotes\".\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{code=\"200\",path=\"/a\\\"b\\\\c\\nd\"} 1.234567e+06\n"
            "app_requests_total{code=\"500\",path=\"/\"} 0.5 1700000000123\n"
            "# TYPE app_temperature gauge\n"
            "app_temperature -Inf\n"
            "# HELP app_thing \n"
            "# TYPE app_thing untyped\n"
            "app_thing{k=\"v\"} NaN\n"
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds summary\n"
            "app_latency_seconds{op=\"get\",quantile=\"0.5\"} 0.25\n"
            "app_latency_seconds{op=\"get\",quantile=\"0.99\"} 0.4\n"
            "app_latency_seconds_sum{op=\"get\"} 0.75\n"
            "app_latency_seconds_count{op=\"get\"} 3\n"
            "# HELP app_size_bytes Sizes.\n"
            "# TYPE app_size_bytes histogram\n"
            "app_size_bytes_bucket{le=\"1024\"} 2\n"
            "app_size_bytes_bucket{le=\"1e+06\"} 5\n"
            "app_size_bytes_bucket{le=\"+Inf\"} 7\n"
            "app_size_bytes_sum 5e+06\n"
            "app_size_bytes_count 7\n"
            "app_size_bytes_bucket{z=\"1\",le=\"+Inf\"} 1\n"
            "app_size_bytes_sum{z=\"1\"} 1\n"
            "app_size_bytes_count{z=\"1\"} 1\n");
}

// The neighbours a with b and a with c agree in the number of names and in the first name, so a
// comparison that stopped there would write b again. The empty value of c is still written, as
// c="". Family g uses label a, as f does, and must still begin with its own name.
TEST(WriteText, EachLineHasItsOwnLabelNamesAsTheyChange) {
  // The start of a line is kept from one series to the next while their
  // label names stay: names that change, come back, grow or go must not
  // keep those of the series before.
  const std::vector<MetricFamily> families = {
      {.name = "f",
       .help = std::nullopt,
       .type = MetricType::kGauge,
       .series = {WithLabels({}, GaugeValue{0}), WithLabels({{"a", "1"}}, GaugeValue{1}),
                  WithLabels({{"a", "2"}}, GaugeValue{2}), WithLabels({{"b", "3"}}, GaugeValue{3}),
                  WithLabels({{"a", "4"}, {"b", "x\"y"}}, GaugeValue{4}),
                  WithLabels({{"a", "5"}, {"c", ""}}, GaugeValue{5}),
                  WithLabels({{"a", "6"}}, GaugeValue{-6}), WithLabels({}, GaugeValue{7})}},
      {.name = "g",
       .help = std::nullopt,
       .type = MetricType::kGauge,
       .series = {WithLabels({{"a", "1"}}, GaugeValue{1})}},
  };
  EXPECT_EQ(
      WriteText(families),
      "# TYPE f gauge\nf 0\nf{a=\"1\"} 1\nf{a=\"2\"} 2\nf{b=\"3\"} 3\nf{a=\"4\",b=\"x\\\"y\"} "
      "4\nf{a=\"5\",c=\"\"} 5\nf{a=\"6\"} -6\nf 7\n# TYPE g gauge\ng{a=\"1\"} 1\n");
}

}  // namespace
}  // namespace platform::exposition
