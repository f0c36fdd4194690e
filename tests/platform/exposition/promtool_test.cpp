/*
 * Gathers two registries, joins their text output and feeds it to the installed promtool,
 * expecting exit status 0 and no output at all. GatherNow and WriteText produce the text, which
 * reaches the tool through a temporary file because popen opens a pipe in one direction only. The
 * test needs /usr/bin/promtool and a writable temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/exposition/test_support.h"
#include "platform/exposition/text_writer.h"

namespace platform::exposition {
namespace {

using testing::Const;
using testing::FixedCollector;

// The reference parser and linter of the text format must accept what a
// registry of ordinary collectors writes, awkward label values included.
TEST(Promtool, AcceptsTextOutput) {
  // The literal holds a real backslash and a real newline, so the writer must escape both to keep
  // the HELP text on one line.
  const Desc rows{.fq_name = "tablerow_rows_total",
                  .help = "Rows per table, with a \\ backslash\nand a second line.",
                  .variable_labels = {"table"},
                  .const_labels = {{"schema", "shop"}}};
  const Desc up{.fq_name = "tablerow_up", .help = "Whether the database answered."};
  const Desc temp{.fq_name = "tablerow_ratio", .help = "Odd values."};

  // Built by hand because NewConstMetric takes a single double. The buckets are cumulative: 1, 3,
  // then 4, which already equals sample_count.
  const Metric latency{
      .name = "tablerow_query_duration_seconds",
      .help = "Query latency.",
      .type = MetricType::kHistogram,
      .series = {.value = HistogramValue{.sample_count = 4,
                                         .sample_sum = 0.0625,
                                         .buckets = {{0.005, 1}, {0.1, 3}, {1e7, 4}}}}};
  const Metric sizes{
      .name = "tablerow_row_size_bytes",
      .help = "Row sizes.",
      .type = MetricType::kSummary,
      .series = {.value = SummaryValue{
                     .sample_count = 1234567, .sample_sum = 1e21, .quantiles = {{0.99, 4096}}}}};

  Registry registry;
  ASSERT_TRUE(registry
                  .Register(std::make_shared<FixedCollector>(std::vector<Metric>{
                      Const(up, ValueType::Gauge, 1),
                      Const(rows, ValueType::Counter, 1234567, {"users"}),
                      Const(rows, ValueType::Counter, 0, {"we\"ird\\name\nwith newline"}),
                      Const(rows, ValueType::Counter, 12, {"caf\xC3\xA9"}),
                      Const(temp, ValueType::Gauge, std::numeric_limits<double>::quiet_NaN()),
                      latency,
                      sizes,
                  }))
                  .has_value());
  Registry other;
  ASSERT_TRUE(other
                  .Register(std::make_shared<FixedCollector>(std::vector<Metric>{
                      Const(Desc{.fq_name = "tablerow_extra", .help = "Untyped."},
                            ValueType::Untyped, -std::numeric_limits<double>::infinity())}))
                  .has_value());

  const GatherResult got = testing::GatherNow(registry);
  ASSERT_FALSE(got.error.has_value()) << got.error->message();
  std::string text = WriteText(got.families) + WriteText(testing::GatherNow(other).families);

  const std::filesystem::path input =
      std::filesystem::temp_directory_path() /
      ("exposition_promtool_" + std::to_string(::getpid()) + ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell reads it.
  std::ofstream(input, std::ios::binary) << text;

  const std::string command = "/usr/bin/promtool check metrics < " + input.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (const size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // pclose returns a wait status, not an exit code, hence WIFEXITED and WEXITSTATUS below. If the
  // binary is absent, the shell exits with 127 and its message lands in output.
  const int status = ::pclose(pipe);
  std::filesystem::remove(input);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "promtool says:\n" << output << "\nabout:\n" << text;
  // A zero exit alone would let printed remarks pass unnoticed.
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace platform::exposition
