#include "platform/exposition/text_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/exposition/float_format.h"

namespace platform::exposition {
namespace {

namespace pb = io::prometheus::client;

TEST(FormatFloat, ShortestDigitsExponentOutsideMinus4To6) {
  struct Case {
    double in;
    std::string_view want;
  };
  const double inf = std::numeric_limits<double>::infinity();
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
  }
}

pb::Metric Series(std::initializer_list<std::pair<std::string, std::string>> labels) {
  pb::Metric m;
  for (const auto& [name, value] : labels) {
    pb::LabelPair* lp = m.add_label();
    lp->set_name(name);
    lp->set_value(value);
  }
  return m;
}

TEST(WriteText, GoldenOutputForEveryType) {
  std::vector<MetricFamily> families(5);

  MetricFamily& counter = families[0];
  counter.set_name("app_requests_total");
  counter.set_help("Requests by path.\nSecond line with \\ backslash and \"quotes\".");
  counter.set_type(pb::COUNTER);
  pb::Metric c1 = Series({{"code", "200"}, {"path", "/a\"b\\c\nd"}});
  c1.mutable_counter()->set_value(1234567);
  pb::Metric c2 = Series({{"code", "500"}, {"path", "/"}});
  c2.mutable_counter()->set_value(0.5);
  c2.set_timestamp_ms(1700000000123);
  *counter.add_metric() = c1;
  *counter.add_metric() = c2;

  MetricFamily& gauge = families[1];
  gauge.set_name("app_temperature");  // no help set: no HELP line
  gauge.set_type(pb::GAUGE);
  pb::Metric g = Series({});
  g.mutable_gauge()->set_value(-std::numeric_limits<double>::infinity());
  *gauge.add_metric() = g;

  MetricFamily& untyped = families[2];
  untyped.set_name("app_thing");
  untyped.set_help("");
  untyped.set_type(pb::UNTYPED);
  pb::Metric u = Series({{"k", "v"}});
  u.mutable_untyped()->set_value(std::nan(""));
  *untyped.add_metric() = u;

  MetricFamily& summary = families[3];
  summary.set_name("app_latency_seconds");
  summary.set_help("Latency.");
  summary.set_type(pb::SUMMARY);
  pb::Metric s = Series({{"op", "get"}});
  pb::Summary* sv = s.mutable_summary();
  sv->set_sample_count(3);
  sv->set_sample_sum(0.75);
  pb::Quantile* q = sv->add_quantile();
  q->set_quantile(0.5);
  q->set_value(0.25);
  q = sv->add_quantile();
  q->set_quantile(0.99);
  q->set_value(0.4);
  *summary.add_metric() = s;

  MetricFamily& histogram = families[4];
  histogram.set_name("app_size_bytes");
  histogram.set_help("Sizes.");
  histogram.set_type(pb::HISTOGRAM);
  pb::Metric h = Series({});
  pb::Histogram* hv = h.mutable_histogram();
  hv->set_sample_count(7);
  hv->set_sample_sum(5e6);
  pb::Bucket* b = hv->add_bucket();
  b->set_upper_bound(1024);
  b->set_cumulative_count(2);
  b = hv->add_bucket();
  b->set_upper_bound(1e6);
  b->set_cumulative_count(5);
  *histogram.add_metric() = h;
  // A histogram that already ends in +Inf gets no second +Inf bucket.
  pb::Metric h2 = Series({{"z", "1"}});
  h2.mutable_histogram()->set_sample_count(1);
  h2.mutable_histogram()->set_sample_sum(1);
  b = h2.mutable_histogram()->add_bucket();
  b->set_upper_bound(std::numeric_limits<double>::infinity());
  b->set_cumulative_count(1);
  *histogram.add_metric() = h2;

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

}  // namespace
}  // namespace platform::exposition
