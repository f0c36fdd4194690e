/*
 * Checks how a registry turns what its collectors emit into sorted families plus one combined
 * error, and how metrics and full names are built. Most tests register small collectors, gather
 * through GatherNow and compare the outcome as text from WriteText, so a change in text format
 * shows up here too. The collectors defined here suspend, register another collector, fail in
 * several ways or only describe families. The gathering tests rest on partial results: a bad
 * metric or a throwing collector adds to the error while the rest still comes out.
 */
#include "platform/exposition/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <variant>

#include "platform/exposition/family_builder.h"
#include "platform/exposition/names.h"
#include "platform/exposition/test_support.h"
#include "platform/exposition/text_writer.h"
#include "support/result_matchers.h"

namespace platform::exposition {
namespace {

using testing::Const;
using testing::FixedCollector;
using testing::GatherNow;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes exactly one label value, table. The collectors below share it, so their series all land in
// the one family db_rows_total.
const Desc kRows{.fq_name = "db_rows_total",
                 .help = "Rows per table.",
                 .variable_labels = {"table"},
                 .const_labels = {}};

// With one sample and no quantiles, this prints only the derived series: s_sum 0 and s_count 1 for
// the name s.
Metric Summary(std::string name) {
  return Metric{.name = std::move(name),
                .help = "S.",
                .type = MetricType::kSummary,
                .series = {.value = SummaryValue{.sample_count = 1}}};
}

// Has no buckets of its own, yet the text still gets an le="+Inf" bucket, whose value 1 comes from
// sample_count.
Metric Histogram(std::string name) {
  return Metric{.name = std::move(name),
                .help = "H.",
                .type = MetricType::kHistogram,
                .series = {.value = HistogramValue{.sample_count = 1}}};
}

// Values pair with variable labels by position, then join the constant labels and are sorted by
// name. Here zone=z1, app=a1 and mid=m come out as app, mid, zone.
TEST(NewConstMetric, ChecksLabelCountAndSortsLabels) {
  const Desc desc{.fq_name = "x_total",
                  .help = "X.",
                  .variable_labels = {"zone", "app"},
                  .const_labels = {{"mid", "m"}}};
  Result<Metric> m = NewConstMetric(desc, ValueType::Gauge, 2, {"z1", "a1"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, MetricType::kGauge);
  // Checked first because std::get throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<GaugeValue>(m->series.value));
  EXPECT_EQ(std::get<GaugeValue>(m->series.value).value, 2);
  const Labels& labels = m->series.labels;
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].name, "app");
  EXPECT_EQ(labels[0].value, "a1");
  EXPECT_EQ(labels[1].name, "mid");
  EXPECT_EQ(labels[2].name, "zone");

  // Only variable labels count towards the expected number: it is 2 here, although the finished
  // metric carries three labels.
  EXPECT_THAT(NewConstMetric(desc, ValueType::Counter, 1, {"only-one"}),
              platform::testing::HasError(
                  HasSubstr("inconsistent label cardinality: expected 2 label values but got 1")));
}

// An empty part goes together with its separator, so the missing middle part gives
// tablerow_mysql_up without a double underscore.
TEST(BuildFQName, JoinsNonEmptyParts) {
  EXPECT_EQ(BuildFQName("tablerow", "", "mysql_up"), "tablerow_mysql_up");
  EXPECT_EQ(BuildFQName("a", "b", "c"), "a_b_c");
  EXPECT_EQ(BuildFQName("", "", "c"), "c");
}

// Each check leaves the failing metric out, keeps the rest and reports why.
TEST(Gather, ChecksLeaveOutBadMetrics) {
  // The reference descriptor; those after it depart from it in help, label names or metric name.
  // NewConstMetric lets all of them through, or Const would fail the test, so the names are judged
  // at gathering.
  const Desc counter{.fq_name = "m_total", .help = "M.", .variable_labels = {"l"}};
  const Desc other_help{.fq_name = "m_total", .help = "Other.", .variable_labels = {"l"}};
  const Desc bad_label{.fq_name = "m_total", .help = "M.", .variable_labels = {"bad-name"}};
  // The variable label and the constant label are both named l, so the finished metric carries
  // that name twice.
  const Desc twice{
      .fq_name = "m_total", .help = "M.", .variable_labels = {"l"}, .const_labels = {{"l", "c"}}};
  const Desc bad_name{.fq_name = "1m_total", .help = "M."};
  // Built by hand to let the type say gauge while the variant holds a CounterValue; NewConstMetric
  // derives both from one ValueType.
  const Metric gauge_without_value{.name = "m_total",
                                   .help = "M.",
                                   .type = MetricType::kGauge,
                                   .series = {.value = CounterValue{1}}};

  // The order of metrics matters, because the first valid one to arrive fixes the help and type of
  // its family and later ones are measured against it. For a repeated series the first value
  // stands: 1 is kept and 9 is dropped.
  struct Case {
    std::string_view what;
    std::vector<Metric> metrics;
    std::string_view want_text;
    std::string_view want_error;  // empty: no error
  };
  // The output when only the series l="1" with value 1 survives.
  const std::string kOne = "# HELP m_total M.\n# TYPE m_total counter\nm_total{l=\"1\"} 1\n";
  // The case with a repeat after others puts l="2" between the two equal series, so comparing
  // neighbours as they arrive would not find it. The last four cases cover names that a summary or
  // histogram takes implicitly. The clash is found in either order, h before h_bucket or h_sum
  // before h, and the metric that came first stays.
  const Case cases[] = {
      {"help differs",
       {Const(counter, ValueType::Counter, 1, {"1"}),
        Const(other_help, ValueType::Counter, 2, {"2"})},
       kOne,
       "collected metric m_total{l=\"2\"} has help \"Other.\" but should have \"M.\""},
      {"type differs",
       {Const(counter, ValueType::Counter, 1, {"1"}), Const(counter, ValueType::Gauge, 2, {"2"})},
       kOne,
       "collected metric m_total{l=\"2\"} is a gauge but should be a counter"},
      {"same series twice",
       {Const(counter, ValueType::Counter, 1, {"1"}), Const(counter, ValueType::Counter, 9, {"1"})},
       kOne,
       "collected metric m_total{l=\"1\"} was collected before with the same name and label "
       "values"},
      {"same series again after others",
       {Const(counter, ValueType::Counter, 1, {"1"}), Const(counter, ValueType::Counter, 2, {"2"}),
        Const(counter, ValueType::Counter, 9, {"1"})},
       "# HELP m_total M.\n# TYPE m_total counter\nm_total{l=\"1\"} 1\nm_total{l=\"2\"} 2\n",
       "collected metric m_total{l=\"1\"} was collected before with the same name and label "
       "values"},
      {"invalid label name",
       {Const(counter, ValueType::Counter, 1, {"1"}),
        Const(bad_label, ValueType::Counter, 2, {"2"})},
       kOne,
       "has a label with an invalid name: \"bad-name\""},
      {"label name twice",
       {Const(counter, ValueType::Counter, 1, {"1"}), Const(twice, ValueType::Counter, 2, {"2"})},
       kOne,
       "has two or more labels named \"l\""},
      {"label value not UTF-8",
       {Const(counter, ValueType::Counter, 1, {"1"}),
        Const(counter, ValueType::Counter, 2, {"caf\xC3"})},
       kOne,
       "collected metric m_total{l=\"caf\\xc3\"} has a label \"l\" whose value is not valid UTF-8"},
      {"invalid metric name",
       {Const(bad_name, ValueType::Counter, 2), Const(counter, ValueType::Counter, 1, {"1"})},
       kOne,
       "collected metric \"1m_total\" has an invalid metric name"},
      {"value does not match type",
       {gauge_without_value, Const(counter, ValueType::Counter, 1, {"1"})},
       kOne,
       "should be a gauge but carries no such value"},
      {"family takes a summary's _count",
       {Summary("s"), Const(Desc{.fq_name = "s_count", .help = "C."}, ValueType::Gauge, 1)},
       "# HELP s S.\n# TYPE s summary\ns_sum 0\ns_count 1\n",
       "collected metric s_count collides with the derived series of the summary named \"s\""},
      {"family takes a histogram's _bucket",
       {Histogram("h"), Const(Desc{.fq_name = "h_bucket", .help = "B."}, ValueType::Gauge, 1)},
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 0\nh_count 1\n",
       "collected metric h_bucket collides with the derived series of the histogram named \"h\""},
      {"histogram whose _sum is taken",
       {Const(Desc{.fq_name = "h_sum", .help = "B."}, ValueType::Gauge, 1), Histogram("h")},
       "# HELP h_sum B.\n# TYPE h_sum gauge\nh_sum 1\n",
       "collected histogram h has a derived series named \"h_sum\" that another metric already "
       "takes"},
      {"a summary has no buckets, so _bucket is free",
       {Summary("s"), Const(Desc{.fq_name = "s_bucket", .help = "B."}, ValueType::Gauge, 1)},
       "# HELP s S.\n# TYPE s summary\ns_sum 0\ns_count 1\n"
       "# HELP s_bucket B.\n# TYPE s_bucket gauge\ns_bucket 1\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry for each case keeps metrics and errors of one case out of the next.
    Registry registry;
    // FixedCollector does not override Describe, so nothing is declared here and the bad metrics
    // get past registration to the checks in Gather.
    ASSERT_TRUE(registry.Register(std::make_shared<FixedCollector>(c.metrics)).has_value());
    const GatherResult got = GatherNow(registry);
    // Compared in full even when an error is expected, which shows both that the bad metric is
    // gone and that its neighbours remain.
    EXPECT_EQ(WriteText(got.families), c.want_text);
    if (c.want_error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so an empty error is
      // not dereferenced.
      EXPECT_FALSE(got.error.has_value()) << got.error->message();
    } else {
      // Guards the dereference below; a failure here ends the whole test, later cases included.
      ASSERT_TRUE(got.error.has_value());
      EXPECT_THAT(got.error->message(), HasSubstr(c.want_error));
    }
  }
}

// The values of pair are given as y, x but compared as x, y. So {"2", "b"}, {"1", "b"} and {"9",
// "a"} become (b, 2), (b, 1) and (a, 9), and print with the sample values 3, 2, 1. Zeta comes
// before accounts because comparison is by byte, where capitals precede small letters.
TEST(Gather, SortsFamiliesByNameAndSeriesByLabelValues) {
  const Desc pair{.fq_name = "b_total", .help = "B.", .variable_labels = {"y", "x"}};
  Registry registry;
  ASSERT_TRUE(registry
                  .Register(std::make_shared<FixedCollector>(std::vector<Metric>{
                      Const(kRows, ValueType::Counter, 1, {"users"}),
                      Const(pair, ValueType::Counter, 1, {"2", "b"}),
                      Const(kRows, ValueType::Counter, 2, {"accounts"}),
                      Const(pair, ValueType::Counter, 2, {"1", "b"}),
                      Const(pair, ValueType::Counter, 3, {"9", "a"}),
                      Const(kRows, ValueType::Counter, 3, {"Zeta"}),
                  }))
                  .has_value());
  const GatherResult got = GatherNow(registry);
  EXPECT_FALSE(got.error.has_value());
  // Labels print by name; series order by the values in that order.
  EXPECT_EQ(WriteText(got.families),
            "# HELP b_total B.\n# TYPE b_total counter\n"
            "b_total{x=\"a\",y=\"9\"} 3\n"
            "b_total{x=\"b\",y=\"1\"} 2\n"
            "b_total{x=\"b\",y=\"2\"} 1\n"
            "# HELP db_rows_total Rows per table.\n# TYPE db_rows_total counter\n"
            "db_rows_total{table=\"Zeta\"} 3\n"
            "db_rows_total{table=\"accounts\"} 2\n"
            "db_rows_total{table=\"users\"} 1\n");
}

// Nothing to gather is a success: no families and no error.
TEST(Gather, EmptyRegistryGivesNothing) {
  Registry registry;
  const GatherResult got = GatherNow(registry);
  EXPECT_TRUE(got.families.empty());
  EXPECT_FALSE(got.error.has_value());
}

// Waits on a timer before emitting, and logs when it starts and ends.
class SlowCollector final : public Collector {
 public:
  SlowCollector(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  boost::asio::awaitable<void> Collect(MetricSink& out) override {
    log_.push_back(name_ + " start");
    // The timer uses the executor the gathering runs on, so the pending wait keeps GatherNow's
    // io_context running until it fires.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(5));
    // The coroutine suspends here. If Gather ran collectors side by side, "second start" would
    // enter the log before "first end".
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The name serves as the label value, which keeps the two collectors' series distinct; equal
    // ones would be reported as collected before.
    out.Put(NewConstMetric(kRows, ValueType::Counter, 1, {name_}));
    log_.push_back(name_ + " end");
  }

 private:
  std::string name_;
  // Not owned: the log must outlive every gathering that uses this collector.
  std::vector<std::string>& log_;
};

TEST(Gather, CallsCollectorsInTurnInRegistrationOrder) {
  // Declared before the registry so that it is destroyed after it, since the collectors refer to
  // it.
  std::vector<std::string> log;
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<SlowCollector>("first", log)).has_value());
  ASSERT_TRUE(registry.Register(std::make_shared<SlowCollector>("second", log)).has_value());
  const GatherResult got = GatherNow(registry);
  EXPECT_THAT(log,
              ::testing::ElementsAre("first start", "first end", "second start", "second end"));
  // Both collectors emit db_rows_total, so their series are merged into one family.
  ASSERT_EQ(got.families.size(), 1u);
  EXPECT_EQ(got.families[0].series.size(), 2u);
}

// Registers another collector while being collected.
class RegisteringCollector final : public Collector {
 public:
  explicit RegisteringCollector(Registry& registry) : registry_(registry) {}
  boost::asio::awaitable<void> Collect(MetricSink& out) override {
    // Registers only once. Another registration would add a second collector emitting
    // table="late", a duplicate series in later gatherings.
    if (!registered_) {
      registered_ = true;
      // Gather is in the middle of its round at this point, so it has to tolerate the set of
      // collectors growing under it.
      EXPECT_TRUE(registry_
                      .Register(std::make_shared<FixedCollector>(
                          std::vector<Metric>{Const(kRows, ValueType::Counter, 1, {"late"})}))
                      .has_value());
    }
    out.Put(NewConstMetric(kRows, ValueType::Counter, 1, {"early"}));
    co_return;
  }

 private:
  // A plain reference, as the registry is handed shared ownership of this collector and must
  // outlive its use.
  Registry& registry_;
  bool registered_ = false;
};

TEST(Gather, CollectorRegisteredDuringGatheringJoinsTheNextOne) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<RegisteringCollector>(registry)).has_value());
  // The first round sees only "early", the second "early" and "late". The call to at(0) throws if
  // no family came out, which fails the test instead of reading past the end.
  EXPECT_EQ(GatherNow(registry).families.at(0).series.size(), 1u);
  EXPECT_EQ(GatherNow(registry).families.at(0).series.size(), 2u);
}

// Emits one good metric, then fails in three ways: a failed Result given to Put, an explicit
// ReportError and an exception. Put records the failed Result without throwing, so the lines after
// it still run.
class FailingCollector final : public Collector {
 public:
  boost::asio::awaitable<void> Collect(MetricSink& out) override {
    out.Put(NewConstMetric(kRows, ValueType::Counter, 1, {"ok"}));
    out.Put(NewConstMetric(kRows, ValueType::Counter, 1, {"a", "b"}));
    out.ReportError(Error("failed to query tables: timeout"));
    throw std::runtime_error("boom");
    // Not reached, but a co_return in the body is what makes this function a coroutine. Without it
    // the exception would leave the call itself instead of surfacing when the result is awaited.
    co_return;
  }
};

// The three failures are listed in the order they happened under a line with their count, and
// "ok", emitted before them, is kept. The cardinality error also gains the metric's name.
TEST(Gather, CollectorFailuresJoinTheErrorBesideWhatPassed) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<FailingCollector>()).has_value());
  const GatherResult got = GatherNow(registry);
  EXPECT_EQ(WriteText(got.families),
            "# HELP db_rows_total Rows per table.\n# TYPE db_rows_total counter\n"
            "db_rows_total{table=\"ok\"} 1\n");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(),
            "3 errors occurred:\n"
            "* inconsistent label cardinality: expected 1 label values but got 2 for metric "
            "db_rows_total\n"
            "* failed to query tables: timeout\n"
            "* collector failed: boom");
}

// Declares families through Describe but emits nothing, so the tests using it exercise only the
// checks made at registration.
class DescribedCollector final : public Collector {
 public:
  explicit DescribedCollector(std::vector<Desc> descs) : descs_(std::move(descs)) {}
  std::vector<Desc> Describe() const override { return descs_; }
  boost::asio::awaitable<void> Collect(MetricSink&) override { co_return; }

 private:
  std::vector<Desc> descs_;
};

TEST(Register, AcceptsUndescribedAlwaysAndChecksDeclaredFamilies) {
  Registry registry;
  const auto undescribed = std::make_shared<FixedCollector>(std::vector<Metric>{});
  // Even the same collector object may be registered twice when it describes nothing, as there are
  // no declared families to compare.
  EXPECT_TRUE(registry.Register(undescribed).has_value());
  EXPECT_TRUE(registry.Register(undescribed).has_value());
  EXPECT_THAT(registry.Register(nullptr),
              platform::testing::HasError("cannot register a null collector"));

  const Desc a{.fq_name = "a_total", .help = "A.", .variable_labels = {"l"}};
  // The first three cases below are judged against this declaration, so it has to succeed before
  // them.
  EXPECT_TRUE(registry.Register(std::make_shared<DescribedCollector>(std::vector{a})).has_value());

  struct Case {
    std::string_view what;
    Desc desc;
    std::string_view want_error;
  };
  // The first three cases conflict with the registered a_total; the last three are refused for
  // their own names, whatever is registered.
  const Case cases[] = {
      {"same family again", a, "duplicate metrics collector registration attempted"},
      {"other help", Desc{.fq_name = "a_total", .help = "B.", .variable_labels = {"l"}},
       "already declared with other help or label names"},
      {"other labels", Desc{.fq_name = "a_total", .help = "A.", .variable_labels = {"k"}},
       "already declared with other help or label names"},
      {"invalid name", Desc{.fq_name = "a-b", .help = "A."}, "\"a-b\" is not a valid metric name"},
      {"reserved label", Desc{.fq_name = "b", .help = "B.", .variable_labels = {"__x"}},
       "\"__x\" is not a valid label name"},
      {"label twice",
       Desc{.fq_name = "b", .help = "B.", .variable_labels = {"x"}, .const_labels = {{"x", "1"}}},
       "duplicate label name \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(registry.Register(std::make_shared<DescribedCollector>(std::vector{c.desc})),
                platform::testing::HasError(HasSubstr(c.want_error)));
  }
  // Same name and label names with other constant label values is another family.
  const Desc a2{
      .fq_name = "a_total", .help = "A.", .variable_labels = {}, .const_labels = {{"l", "x"}}};
  // Here l is constant while in a it is variable, yet the label names are the same, so the check
  // for differing help or label names passes.
  EXPECT_TRUE(registry.Register(std::make_shared<DescribedCollector>(std::vector{a2})).has_value());
}

}  // namespace
}  // namespace platform::exposition
