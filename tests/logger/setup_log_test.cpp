/*
 * Runs SetupLog with small configurations and checks the log file it leads to, the console and the
 * threshold. Each test has its own scratch directory and a console pipe, installed before the test
 * and dropped after it. File contents are read only after a flush, since lines are written behind
 * the caller's back.
 */
#include "logger/setup_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.h"
#include "test_support.h"

namespace logger {
namespace {

using logger_test::Pipe;
using logger_test::ReadFile;
using logger_test::ScratchDir;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SetupLogTest : public ::testing::Test {
 protected:
  void SetUp() override { InitDefaultLog(console_.write_fd()); }
  void TearDown() override { InitDefaultLog(); }

  // The file once every line logged so far is written.
  std::string Logged() const {
    EXPECT_TRUE(Flush(std::chrono::seconds(10)));
    return ReadFile(base_);
  }

  Config MakeConfig(std::string level, std::string max_size = "10MB") {
    return Config{std::move(level), base_, std::move(max_size), 168h};
  }

  Pipe console_;
  ScratchDir dir_;
  // Built from dir_, so it has to be declared after it. The logs directory is not created here;
  // SetupLog has to do that.
  std::string base_ = dir_ / "logs/exporter.log";
};

TEST_F(SetupLogTest, ABadSizeFailsTheStageAndSaysSoOnTheConsole) {
  const auto result = SetupLog(MakeConfig("info", "10XB"));
  // The unit is reported in lower case, although the configuration says "10XB".
  EXPECT_THAT(result, platform::testing::HasError("unhandled size name: xb"));
  EXPECT_EQ(console_.Drain(),
            "level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n");
  EXPECT_EQ(Threshold(), Level::kInfo);
}

TEST_F(SetupLogTest, TheFileAppearsWithTheFirstLineThatPasses) {
  ASSERT_TRUE(SetupLog(MakeConfig("warn")).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
  EXPECT_FALSE(fs::exists(base_));
  Infof("below the threshold");
  // Without this flush the check below could pass merely because the line was still waiting to be
  // written.
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(base_));
  Warnf("careful");
  EXPECT_THAT(Logged(),
              MatchesRegex(R"(\[WARNING\] [^ ]+  \[.*/setup_log_test\.cpp:[0-9]+\]:  careful)"
                           "\n"));
  EXPECT_EQ(console_.Drain(), "");
}

TEST_F(SetupLogTest, AnUnknownLevelWarnsIntoTheFile) {
  // An unknown level is no failure: the stage succeeds and falls back to warn.
  ASSERT_TRUE(SetupLog(MakeConfig("Error")).has_value());
  // [^\n]* can't run past a line end, so the file must hold exactly these two lines.
  EXPECT_THAT(Logged(), MatchesRegex("\\[WARNING\\] [^\n]*: error, use default level: warn\n"
                                     "\\[WARNING\\] [^\n]*support level is [^\n]*\n"));
}

TEST_F(SetupLogTest, SizesBeyondTheSignedRangeMeanNoSizeLimit) {
  // Ten exabytes is at least 10^19 bytes, above the signed 64-bit maximum of about 9.2 * 10^18.
  // Had the limit wrapped to a negative number, even these short lines could exceed it and leave a
  // ".1" file.
  ASSERT_TRUE(SetupLog(MakeConfig("info", "10EB")).has_value());
  for (int i = 0; i < 3; ++i) Infof("line {}", i);
  EXPECT_THAT(Logged(), ::testing::HasSubstr("line 2"));
  EXPECT_FALSE(fs::exists(base_ + ".1"));
}

}  // namespace
}  // namespace logger
