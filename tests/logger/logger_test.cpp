#include "logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "logger/test_hooks.h"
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
  return fmt::format("  [{}:{}]: ", std::source_location::current().file_name(), line);
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(console_.write_fd()); }
  // The writers below die with the test; the logger must not keep them.
  void TearDown() override { ResetForTest(); }

  Pipe console_;
  RecordingWriter writer_;
};

TEST_F(LoggerTest, InitSetsTheThresholdFromTheLevelText) {
  struct Case {
    std::string level;
    Level want;
    bool warns;
  };
  const Case cases[] = {
      {"debug", Level::Debug, false},  {"Debug", Level::Debug, false},
      {"INFO", Level::Info, false},    {"warn", Level::Warning, false},
      {"WaRn", Level::Warning, false}, {"warning", Level::Warning, true},
      {"error", Level::Warning, true}, {"", Level::Warning, true},
      {" info", Level::Warning, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ResetForTest(console_.write_fd());
    Init(nullptr, c.level);
    EXPECT_EQ(Threshold(), c.want);
    const std::string out = console_.Drain();
    EXPECT_EQ(out.empty(), !c.warns) << out;
  }
}

TEST_F(LoggerTest, UnknownLevelWarnsOnTheConsoleWithoutAWriter) {
  InitDefaultLog();
  Init(nullptr, "");
  EXPECT_EQ(console_.Drain(),
            "level=warning msg=\"unknown log level: , use default level: warn\"\n"
            "level=warning msg=\"support level is [debug,info,warn]\"\n");
}

TEST_F(LoggerTest, TheLevelTextIsLowerCasedInEveryScript) {
  Init(nullptr, "\xd4\xb1\xd4\xb2 DEBU\xc4\x9e \xc7\x84");
  EXPECT_EQ(Threshold(), Level::Warning);
  EXPECT_EQ(console_.Drain(),
            "level=warning msg=\"unknown log level: \xd5\xa1\xd5\xa2 debu\xc4\x9f \xc7\x86, use "
            "default level: warn\"\n"
            "level=warning msg=\"support level is [debug,info,warn]\"\n");
}

TEST_F(LoggerTest, UnknownLevelWarningsAreTheWritersFirstLines) {
  Init(&writer_, "WARNING");
  EXPECT_EQ(Threshold(), Level::Warning);
  EXPECT_EQ(console_.Drain(), "");
  const auto& lines = writer_.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Both carry a location inside Init.
  const std::string location = R"(  \[[^]]*/logger/logger\.cpp:[0-9]+\]: )";
  EXPECT_THAT(lines[0], MatchesRegex(R"(\[WARNING\] [-0-9T:.+Z]+)" + location +
                                     R"( unknown log level: warning, use default level: warn)"
                                     "\n"));
  EXPECT_THAT(lines[1], MatchesRegex(R"(\[WARNING\] [-0-9T:.+Z]+)" + location +
                                     R"( support level is \[debug,info,warn\])"
                                     "\n"));
}

TEST_F(LoggerTest, FileLinesCarryTheCallersLocationAndPassTheThreshold) {
  Init(&writer_, "info");
  const int line = __LINE__ + 1;
  Debugf("hidden {}", 1);
  Infof("shown {}", 2);
  Warnf("warned");
  Errorf("failed: {}", platform::Error("boom"));
  Printf("printed");
  WithFields({{"method", std::string("GET")}, {"error", platform::Error("e")}})
      .Error({"Failed to encode: ", platform::Error("closed")});
  At().Debug({"hidden too"});

  const auto& lines = writer_.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], StartsWith("[INFO] "));
  EXPECT_THAT(lines[0], EndsWith(Here(line + 1) + " shown 2\n"));
  EXPECT_THAT(lines[1], StartsWith("[WARNING] "));
  EXPECT_THAT(lines[1], EndsWith(Here(line + 2) + " warned\n"));
  EXPECT_THAT(lines[2], StartsWith("[ERROR] "));
  EXPECT_THAT(lines[2], EndsWith(Here(line + 3) + " failed: boom\n"));
  EXPECT_THAT(lines[3], StartsWith("[INFO] "));
  EXPECT_THAT(lines[4], StartsWith("[ERROR] "));
  EXPECT_THAT(lines[4], EndsWith(Here(line + 5) + "method=GET  Failed to encode: closed\n"));
  EXPECT_EQ(console_.Drain(), "");
}

TEST_F(LoggerTest, ConsoleOnATerminalIsColoured) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);

  ResetForTest(terminal);
  Infof("hello");
  char buf[256];
  const ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), StartsWith("\x1b[36mINFO\x1b[0m hello "));

  ResetForTest(console_.write_fd());
  ::close(terminal);
  ::close(master);
  Infof("hello");
  EXPECT_EQ(console_.Drain(), "level=info msg=hello\n");
}

TEST_F(LoggerTest, AFailedWriteIsReportedAndTheNextLineTried) {
  Init(&writer_, "info");
  writer_.FailWith(platform::Error("write /var/log/x.log: No space left on device"));
  ::testing::internal::CaptureStderr();
  Infof("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to write to log, write /var/log/x.log: No space left on device\n");

  writer_.FailWith(std::nullopt);
  Infof("kept");
  EXPECT_EQ(writer_.calls(), 2);
  ASSERT_EQ(writer_.lines().size(), 1u);
  EXPECT_THAT(writer_.lines()[0], EndsWith(" kept\n"));
}

TEST_F(LoggerTest, LogOutputWritesStandardOutputExactlyAndLogsAtInfo) {
  Init(&writer_, "info");
  ::testing::internal::CaptureStdout();
  LogOutput("Shutting down server...");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Shutting down server...");
  ASSERT_EQ(writer_.lines().size(), 1u);
  EXPECT_THAT(
      writer_.lines()[0],
      MatchesRegex(R"(\[INFO\] .*/logger/log_output\.cpp:[0-9]+\]:  Shutting down server\.\.\.)"
                   "\n"));

  Init(&writer_, "warn");
  ::testing::internal::CaptureStdout();
  LogOutput("{} {}\n", "quiet", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "quiet 1\n");
  EXPECT_EQ(writer_.lines().size(), 1u);
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverOverlap) {
  Init(&writer_, "info");
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Infof("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(writer_.overlapped());
  EXPECT_EQ(writer_.lines().size(), static_cast<size_t>(kThreads * kLines));
}

TEST(JoinValuesTest, SpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(JoinValues({}), "");
  EXPECT_EQ(JoinValues({"Failed to unpack config: ", platform::Error("bad key")}),
            "Failed to unpack config: bad key");
  EXPECT_EQ(JoinValues({int64_t{1}, int64_t{2}}), "1 2");
  EXPECT_EQ(JoinValues({"a", "b"}), "ab");
  EXPECT_EQ(JoinValues({platform::Error("a"), platform::Error("b")}), "a b");
  EXPECT_EQ(JoinValues({"x", int64_t{1}, true, "y", platform::Error("e")}), "x1 trueye");
}

}  // namespace
}  // namespace logger
