/*
 * Drives the logger through its free functions and reads back what came out of its two outputs: a
 * console, caught in a pipe, and a writer, recorded in memory. The logger's state is shared by the
 * whole process, so the fixture installs a console before each test and resets it afterwards.
 * Writer lines go out on the logger's own thread, so a test has to call Flush before it reads them
 * or changes how the writer behaves. Console lines are read straight from the pipe, without a
 * flush.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "support/capture_fd.h"
#include "test_support.h"

namespace logger {
namespace {

using logger_test::Pipe;
using logger_test::RecordingWriter;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The file line's location part for a call on `line` of this file.
std::string Here(int line) {
  // The file name is taken here, which works only because callers and helper share one source
  // file; the line has to be passed in. The result ends in one space. A plain message adds a
  // second one, while fields follow directly, so expectations append " shown 2" but "method=GET".
  return fmt::format("  [{}:{}]: ", std::source_location::current().file_name(), line);
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { InitDefaultLog(console_.write_fd()); }
  // Drops the writer the logger was given before the pipe closes.
  void TearDown() override { InitDefaultLog(); }

  // Hands the logger a recording writer; it stays readable through the
  // returned reference until the next InitDefaultLog.
  RecordingWriter& InitWriter(std::string_view level) {
    // The reference is taken before the move, which leaves the local pointer null; the object
    // itself stays at the same address under its new owner.
    auto writer = std::make_unique<RecordingWriter>();
    RecordingWriter& kept = *writer;
    Init(std::move(writer), level);
    return kept;
  }
  // The writer's lines once everything logged so far is written.
  static const std::vector<std::string>& Written(RecordingWriter& writer) {
    // The recorded lines have no lock of their own. The flush makes sure that the logger's thread
    // is done with them, so nothing may be logged while the returned reference is being read.
    EXPECT_TRUE(Flush(std::chrono::seconds(10)));
    return writer.lines();
  }

  Pipe console_;
};

TEST_F(LoggerTest, InitSetsTheThresholdFromTheLevelText) {
  struct Case {
    std::string level;
    Level want;
    // Tells apart levels that end in the same threshold: "warn" is accepted silently, while
    // "warning" is unknown and falls back to it with a warning.
    bool warns;
  };
  // Case is ignored but spaces are not trimmed, so " info" is unknown. So is "error", although the
  // logger does write lines at that level.
  const Case cases[] = {
      {"debug", Level::kDebug, false},  {"Debug", Level::kDebug, false},
      {"INFO", Level::kInfo, false},    {"warn", Level::kWarning, false},
      {"WaRn", Level::kWarning, false}, {"warning", Level::kWarning, true},
      {"error", Level::kWarning, true}, {"", Level::kWarning, true},
      {" info", Level::kWarning, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // SetUp runs once for the whole loop, so each case installs the console logger anew.
    InitDefaultLog(console_.write_fd());
    Init(nullptr, c.level);
    EXPECT_EQ(Threshold(), c.want);
    // Draining empties the pipe, so a warning from one case can't be counted for the next. The
    // read end doesn't wait: the warning has to be in the pipe by the time Init returns.
    const std::string out = console_.Drain();
    EXPECT_EQ(out.empty(), !c.warns) << out;
  }
}

TEST_F(LoggerTest, UnknownLevelWarnsOnTheConsoleWithoutAWriter) {
  Init(nullptr, "");
  EXPECT_EQ(console_.Drain(),
            "level=warning msg=\"unknown log level: , use default level: warn\"\n"
            "level=warning msg=\"support level is [debug,info,warn]\"\n");
}

TEST_F(LoggerTest, TheLevelTextIsLowerCasedInEveryScript) {
  // Letters of two bytes each stand beside plain ones. The expected text has \xd5\xa1 for \xd4\xb1
  // and \xc4\x9f for \xc4\x9e, so lower-casing ASCII alone, or byte by byte, would fail here.
  Init(nullptr, "\xd4\xb1\xd4\xb2 DEBU\xc4\x9e \xc7\x84");
  EXPECT_EQ(Threshold(), Level::kWarning);
  EXPECT_EQ(console_.Drain(),
            "level=warning msg=\"unknown log level: \xd5\xa1\xd5\xa2 debu\xc4\x9f \xc7\x86, use "
            "default level: warn\"\n"
            "level=warning msg=\"support level is [debug,info,warn]\"\n");
}

TEST_F(LoggerTest, UnknownLevelWarningsAreTheWritersFirstLines) {
  // The upper-case spelling is unknown too, and shows up lower-cased in the message. With a writer
  // given, both warnings go there and the console stays empty.
  RecordingWriter& writer = InitWriter("WARNING");
  EXPECT_EQ(Threshold(), Level::kWarning);
  const auto& lines = Written(writer);
  EXPECT_EQ(console_.Drain(), "");
  ASSERT_EQ(lines.size(), 2u);
  // Both carry a location inside Init.
  const std::string location = R"(  \[[^]]*/logger/logger\.cpp:[0-9]+\]: )";
  // The pattern has to match the whole line including its newline. The time is matched only by the
  // characters it may contain, as its value and zone offset vary.
  EXPECT_THAT(lines[0], MatchesRegex(R"(\[WARNING\] [-0-9T:.+Z]+)" + location +
                                     R"( unknown log level: warning, use default level: warn)"
                                     "\n"));
  EXPECT_THAT(lines[1], MatchesRegex(R"(\[WARNING\] [-0-9T:.+Z]+)" + location +
                                     R"( support level is \[debug,info,warn\])"
                                     "\n"));
}

TEST_F(LoggerTest, FileLinesCarryTheCallersLocationAndPassTheThreshold) {
  RecordingWriter& writer = InitWriter("info");
  // Holds the line number of the Debugf call, and the expectations count from there: Infof is at
  // line + 1, WithFields at line + 5. The calls must stay on consecutive lines, so even a comment
  // between them would break the test.
  const int line = __LINE__ + 1;
  Debugf("hidden {}", 1);
  Infof("shown {}", 2);
  Warnf("warned");
  Errorf("failed: {}", platform::Error("boom"));
  Printf("printed");
  WithFields({{"method", std::string("GET")}, {"error", platform::Error("e")}})
      .Error({"Failed to encode: ", platform::Error("closed")});
  At().Debug({"hidden too"});

  const auto& lines = Written(writer);
  // Seven calls were made; the two at debug level fall below the info threshold.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], StartsWith("[INFO] "));
  EXPECT_THAT(lines[0], EndsWith(Here(line + 1) + " shown 2\n"));
  EXPECT_THAT(lines[1], StartsWith("[WARNING] "));
  EXPECT_THAT(lines[1], EndsWith(Here(line + 2) + " warned\n"));
  EXPECT_THAT(lines[2], StartsWith("[ERROR] "));
  EXPECT_THAT(lines[2], EndsWith(Here(line + 3) + " failed: boom\n"));
  // Printf has no level in its name and comes out at info.
  EXPECT_THAT(lines[3], StartsWith("[INFO] "));
  EXPECT_THAT(lines[4], StartsWith("[ERROR] "));
  // The location is that of the WithFields call, not of the Error call one line further down. The
  // "error" field does not appear among the fields in the file line.
  EXPECT_THAT(lines[4], EndsWith(Here(line + 5) + "method=GET  Failed to encode: closed\n"));
  EXPECT_EQ(console_.Drain(), "");
}

TEST_F(LoggerTest, ConsoleOnATerminalIsColoured) {
  // A pseudo-terminal gives the logger a descriptor that counts as a terminal; what is written to
  // it can be read from the master side. It has to be granted and unlocked before the other side
  // can be opened. O_NOCTTY keeps it from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);

  InitDefaultLog(terminal);
  Infof("hello");
  char buf[256];
  // The master is in blocking mode, so this read waits for output to arrive.
  const ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), StartsWith("\x1b[36mINFO\x1b[0m hello "));

  // The logger is moved to the pipe before the terminal is closed, so it is never left with a
  // closed descriptor.
  InitDefaultLog(console_.write_fd());
  ::close(terminal);
  ::close(master);
  Infof("hello");
  // Off a terminal the same call gives plain key=value text. A message without spaces stays
  // unquoted, unlike the level warnings above.
  EXPECT_EQ(console_.Drain(), "level=info msg=hello\n");
}

// A failed write is reported once per run of failures with the same reason;
// the run's further losses are counted when it ends.
TEST_F(LoggerTest, FailedWritesAreReportedOncePerRunAndTheNextLineTried) {
  RecordingWriter& writer = InitWriter("info");
  const platform::Error full("write /var/log/x.log: No space left on device");
  const platform::Error gone("open /var/log/x.log: No such file or directory");
  support::CaptureFd err(STDERR_FILENO);
  writer.FailWith(full);
  for (int i = 0; i < 3; ++i) Infof("lost {}", i);
  // Each change of FailWith comes after a flush. The setting has no lock, and lines still queued
  // would otherwise meet the wrong outcome.
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));
  writer.FailWith(std::nullopt);
  Infof("kept");
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));
  writer.FailWith(full);
  Infof("lost again");
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));
  writer.FailWith(gone);
  Infof("lost for another reason");
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));
  writer.FailWith(std::nullopt);
  Infof("kept again");
  const auto& lines = Written(writer);
  // The first run loses three lines: one is reported at once, the other two as "2 more" when
  // "kept" succeeds. The second run has a single loss, so the new reason ends it without a count,
  // and so does "kept again" for the third.
  EXPECT_EQ(err.Take(),
            "Failed to write to log, write /var/log/x.log: No space left on device\n"
            "Failed to write to log, 2 more lines lost: write /var/log/x.log: No space left on "
            "device\n"
            "Failed to write to log, write /var/log/x.log: No space left on device\n"
            "Failed to write to log, open /var/log/x.log: No such file or directory\n");
  // One call for each of the seven lines logged: a failed line is not tried again, and the reports
  // go to standard error rather than through the writer.
  EXPECT_EQ(writer.calls(), 7);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], EndsWith(" kept\n"));
  EXPECT_THAT(lines[1], EndsWith(" kept again\n"));
}

// An output that stops taking lines holds up only the logger's own thread:
// logging goes on, lines beyond the queue are dropped, and once the output
// takes lines again their count goes out in front of the next line.
TEST_F(LoggerTest, AStuckOutputNeverHoldsUpLoggingAndDroppedLinesAreCounted) {
  RecordingWriter& writer = InitWriter("info");
  writer.Block();
  constexpr int kLines = 20000;  // more than the queue holds
  // Logging runs on a thread of its own so that the test can put a time limit on it.
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) Infof("line {}", i);
  });
  ASSERT_EQ(logging.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "logging waited for the stuck output";
  writer.Unblock();
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));  // what was queued goes out first
  // The count of dropped lines goes out only in front of a later line, so one more has to be
  // logged.
  Infof("after");
  const auto& lines = Written(writer);

  // Every line that was written came in order; then the report, which
  // accounts for the rest, and the line after.
  size_t written = 0;
  int next = 0;
  for (; written < lines.size(); ++written) {
    int n = -1;
    const std::string& line = lines[written];
    const size_t message = line.rfind("]:  ");
    if (message == std::string::npos ||
        std::sscanf(line.c_str() + message + 4, "line %d", &n) != 1) {
      break;
    }
    ASSERT_GE(n, next) << "out of order: " << line;
    next = n + 1;
  }
  // Fails if nothing was dropped, in which case the queue would have held all the lines and the
  // test would show nothing.
  ASSERT_LT(written, static_cast<size_t>(kLines));
  // Joining the remaining lines lets the checks below prove that the report is directly followed
  // by the next line. If 5000 lines were written, it has to say 15000.
  std::string tail;
  for (size_t i = written; i < lines.size(); ++i) tail += lines[i];
  const std::string report =
      fmt::format("Dropped {} log lines while the log output was not draining\n", kLines - written);
  // The report is a file line without a caller.
  EXPECT_THAT(tail, StartsWith("[WARNING] "));
  EXPECT_THAT(tail, HasSubstr("  :  " + report + "[INFO] "));
  EXPECT_THAT(tail, EndsWith("]:  after\n"));
  EXPECT_EQ(console_.Drain(), "");
}

TEST_F(LoggerTest, LogOutputWritesStandardOutputExactlyAndLogsAtInfo) {
  RecordingWriter& writer = InitWriter("info");
  {
    support::CaptureFd out(STDOUT_FILENO);
    LogOutput("Shutting down server...");
    EXPECT_EQ(out.Take(), "Shutting down server...");
  }
  ASSERT_EQ(Written(writer).size(), 1u);
  // The logged location is inside LogOutput, not at its caller. The file line ends in a newline
  // that the text on standard output doesn't get.
  EXPECT_THAT(
      writer.lines()[0],
      MatchesRegex(R"(\[INFO\] .*/logger/log_output\.cpp:[0-9]+\]:  Shutting down server\.\.\.)"
                   "\n"));

  // Raising the threshold silences the log line but not standard output. Init without a writer
  // keeps the recording one alive, so it can still be read below.
  Init(nullptr, "warn");
  support::CaptureFd out(STDOUT_FILENO);
  LogOutput("{} {}\n", "quiet", 1);
  EXPECT_EQ(out.Take(), "quiet 1\n");
  EXPECT_EQ(Written(writer).size(), 1u);
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverOverlap) {
  RecordingWriter& writer = InitWriter("info");
  // The expected total of 800 leaves no room for drops, so these numbers have to stay within what
  // the queue can hold.
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Infof("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Written(writer).size(), static_cast<size_t>(kThreads * kLines));
  // Set if a Write began while another was still inside the writer.
  EXPECT_FALSE(writer.overlapped());
}

TEST(JoinValuesTest, SpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(JoinValues({}), "");
  EXPECT_EQ(JoinValues({"Failed to unpack config: ", platform::Error("bad key")}),
            "Failed to unpack config: bad key");
  EXPECT_EQ(JoinValues({int64_t{1}, int64_t{2}}), "1 2");
  EXPECT_EQ(JoinValues({"a", "b"}), "ab");
  EXPECT_EQ(JoinValues({platform::Error("a"), platform::Error("b")}), "a b");
  // A space goes in only where neither neighbour is text: between 1 and true, but not next to "x"
  // or "y", even where the other side is an error.
  EXPECT_EQ(JoinValues({"x", int64_t{1}, true, "y", platform::Error("e")}), "x1 trueye");
}

}  // namespace
}  // namespace logger
