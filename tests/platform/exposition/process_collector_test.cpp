/*
 * Checks the process metrics at three levels: the parsers on text built here, the collector on a
 * made-up /proc folder, and the collector on the running test process. StatLine feeds both the
 * parser tests and the made-up folder, so its numbers reappear in the expected values of both. The
 * collector tests gather through a Registry, and ValuesOf flattens the result for comparison by
 * family name. The last test has promtool judge the written text, which needs that program in
 * /usr/bin.
 */
#include "platform/exposition/process_collector.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "platform/exposition/test_support.h"
#include "platform/exposition/text_writer.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace platform::exposition {
namespace {

using platform::testing::HasError;
using platform::testing::IsOkAndHolds;
using ::testing::DoubleEq;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A stat line as the kernel writes it, with `name` as the command and the
// fields this collector reads set: utime 250, stime 150, starttime 12345,
// vsize 7000000, rss 300.
std::string StatLine(const std::string& name) {
  return "4242 (" + name +
         ") S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 12345 7000000 300 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 2 0 0 0 0 0\n";
}

TEST(ParseProcStat, CountsFieldsFromTheLastParenthesisOfTheCommandName) {
  // The name "x) 9 9 (y" gives "(x) 9 9 (y) S 1": cutting at the first closing parenthesis would
  // take 9 for the state and shift the later fields. A space in the name would do the same to a
  // plain split on blanks.
  for (const std::string name : {"tablerow_export", "a b", "x) 9 9 (y", ")", ""}) {
    SCOPED_TRACE(name);
    auto got = ParseProcStat(StatLine(name), 100, 4096);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // utime and stime make 250 + 150 = 400 ticks, which at 100 ticks a second is 4 s. The start,
    // 12345 ticks, becomes 123.45 s the same way, while rss counts pages, here of 4096 bytes.
    EXPECT_DOUBLE_EQ(got->cpu_seconds, 4.0);
    EXPECT_DOUBLE_EQ(got->resident_bytes, 300.0 * 4096);
    EXPECT_DOUBLE_EQ(got->virtual_bytes, 7000000);
    EXPECT_DOUBLE_EQ(got->start_after_boot_s, 123.45);
  }
}

TEST(ParseProcStat, RefusesLinesItCannotRead) {
  EXPECT_THAT(ParseProcStat("4242 tablerow S 1 2 3", 100, 4096), HasError(HasSubstr("no command")));
  // After the name, S is field 3 and the ten numbers are fields 4 to 13, so the line ends just
  // before utime, field 14.
  EXPECT_THAT(ParseProcStat("4242 (x) S 1 2 3 4 5 6 7 8 9 10", 100, 4096),
              HasError(HasSubstr("field 14 missing")));
  std::string bad = StatLine("x");
  // The field begins with a digit, so a parser that stopped at the first bad character would read
  // 2; the whole field has to be a number.
  bad.replace(bad.find(" 250 "), 5, " 2x0 ");
  EXPECT_THAT(ParseProcStat(bad, 100, 4096), HasError(HasSubstr("stat field 14: not a number")));
}

TEST(ParseLimits, ReadsTheSoftLimitOfOpenFiles) {
  const std::string head =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n";
  EXPECT_THAT(ParseMaxOpenFiles(head + "Max open files            1024                 524288    "
                                       "           files     \n"),
              IsOkAndHolds(DoubleEq(1024)));
  EXPECT_THAT(ParseMaxOpenFiles(head + "Max open files            unlimited            unlimited "
                                       "           files     \n"),
              IsOkAndHolds(std::numeric_limits<double>::infinity()));
  EXPECT_THAT(ParseMaxOpenFiles(head), HasError(HasSubstr("no \"Max open files\" row")));
}

TEST(ParseBootTime, FindsTheBtimeLine) {
  EXPECT_THAT(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"),
              IsOkAndHolds(DoubleEq(1700000000)));
  EXPECT_THAT(ParseBootTime("cpu  1 2 3\n"), HasError(HasSubstr("no btime")));
}

// Maps a family's name to its value. Labels are dropped, so a family with several series would
// keep the last one, and values that are neither counter nor gauge are left out.
std::map<std::string, double> ValuesOf(const GatherResult& got) {
  std::map<std::string, double> values;
  for (const MetricFamily& family : got.families) {
    for (const Series& series : family.series) {
      if (const auto* c = std::get_if<CounterValue>(&series.value)) values[family.name] = c->value;
      if (const auto* g = std::get_if<GaugeValue>(&series.value)) values[family.name] = g->value;
    }
  }
  return values;
}

GatherResult GatherProcess(const std::filesystem::path& proc_root) {
  Registry registry;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not compile
  // in a function that returns one.
  EXPECT_TRUE(registry.Register(std::make_shared<ProcessCollector>(proc_root)).has_value());
  return testing::GatherNow(registry);
}

// A /proc of its own: every figure is known, and a file taken away takes
// only its own families with it.
TEST(ProcessCollector, ReportsTheFiguresOfItsProcFolder) {
  support::TempDir proc;
  const auto self = proc.path() / "self";
  std::filesystem::create_directories(self / "fd");
  // The gap before 7 tells a count of the entries, 4, from a figure derived from the highest
  // descriptor.
  for (const char* fd : {"0", "1", "2", "7"}) std::ofstream(self / "fd" / fd) << "";
  std::ofstream(self / "stat") << StatLine("tablerow_exporter");
  std::ofstream(self / "limits") << "Max open files            4096                 8192      "
                                    "           files     \n";
  std::ofstream(proc.path() / "stat") << "cpu 1\nbtime 1700000000\n";

  // The collector is given just the folder, so the expected values use this system's own tick rate
  // and page size. At 100 ticks a second the cpu time would be 400 / 100 = 4 s and the start
  // 1700000123.45.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::map<std::string, double> want = {
      {"process_cpu_seconds_total", 400.0 / static_cast<double>(ticks)},
      {"process_max_fds", 4096},
      {"process_open_fds", 4},
      {"process_resident_memory_bytes", 300.0 * static_cast<double>(page)},
      {"process_start_time_seconds", 1700000000 + 12345.0 / static_cast<double>(ticks)},
      {"process_virtual_memory_bytes", 7000000},
  };
  GatherResult got = GatherProcess(proc.path());
  ASSERT_FALSE(got.error.has_value()) << got.error->message();
  EXPECT_EQ(ValuesOf(got), want);

  std::filesystem::remove(self / "limits");
  std::filesystem::remove_all(self / "fd");
  got = GatherProcess(proc.path());
  ASSERT_FALSE(got.error.has_value()) << got.error->message();
  std::map<std::string, double> left = want;
  left.erase("process_max_fds");
  left.erase("process_open_fds");
  EXPECT_EQ(ValuesOf(got), left);
}

// The real process: a descriptor opened shows at the next gathering, and the
// start time lies between the boot and now.
TEST(ProcessCollector, FollowsTheRunningProcess) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<ProcessCollector>()).has_value());
  const auto before = ValuesOf(testing::GatherNow(registry));
  ASSERT_EQ(before.size(), 6u);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto after = ValuesOf(testing::GatherNow(registry));
  ::close(fd);
  EXPECT_EQ(after.at("process_open_fds"), before.at("process_open_fds") + 1);
  EXPECT_GT(after.at("process_resident_memory_bytes"), 0);
  EXPECT_GE(after.at("process_virtual_memory_bytes"), after.at("process_resident_memory_bytes"));
  EXPECT_GE(after.at("process_max_fds"), after.at("process_open_fds"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A second of slack covers rounding, as the kernel gives the boot time in whole seconds. The
  // lower bound below is a day before now, not the boot itself.
  EXPECT_LE(after.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(after.at("process_start_time_seconds"), now - 24 * 3600);
}

// promtool's linter finds nothing to say about the families.
TEST(ProcessCollector, PassesPromtool) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<ProcessCollector>()).has_value());
  const std::string text = WriteText(testing::GatherNow(registry).families);
  support::TempDir dir;
  const auto input = dir.path() / "process.txt";
  std::ofstream(input, std::ios::binary) << text;
  const std::string command = "/usr/bin/promtool check metrics < " + input.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (const size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  // A shell that cannot find promtool exits with 127, so a missing linter fails here too.
  EXPECT_EQ(WEXITSTATUS(status), 0) << output << "\nabout:\n" << text;
  EXPECT_EQ(output, "");
  // An empty text would give the linter nothing to object to, so this makes sure there were
  // families to check.
  EXPECT_THAT(text, StartsWith("# HELP process_cpu_seconds_total "));
}

}  // namespace
}  // namespace platform::exposition
