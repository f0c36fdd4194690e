// The log file and the console as an operator meets them, with the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/service_harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

const std::vector<std::string> kStopLines = {
    "service received signal: terminated", "Stopping Server", "Shutting down server...",
    "Server gracefully stopped", "Exit exporter server completed"};

// Another tool empties the log file (copytruncate, `truncate -s 0`): the next
// lines start the file instead of following a run of zero bytes.
TEST(Logging, LinesAfterAnOutsideTruncateStartTheFile) {
  Service service;
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  ASSERT_THAT(service.LogFile(), HasSubstr("Server is running on"));
  ASSERT_EQ(::truncate(service.log_path().c_str(), 0), 0);

  const ExitStatus status = service.Stop();
  EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);
  const std::string log = service.LogFile();
  EXPECT_THAT(log, StartsWith("[INFO] "));
  EXPECT_EQ(log.find('\0'), std::string::npos);
  EXPECT_EQ(FindInOrder(log, kStopLines), "") << log;
}

// The log file removed by someone else while the exporter runs: the next
// rotation starts a fresh file and the shutdown sequence is in it.
TEST(Logging, ARemovedLogFileIsStartedAfreshAtTheNextRotation) {
  Service service(ServiceOptions().MaxAge("2s"));
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  ASSERT_THAT(service.LogFile(), HasSubstr("Server is running on"));
  std::this_thread::sleep_for(2500ms);  // the next line rotates by age
  fs::remove(service.log_path());

  const ExitStatus status = service.Stop();
  EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);
  const std::string log = service.LogFile();
  EXPECT_EQ(FindInOrder(log, kStopLines), "") << log;
  EXPECT_THAT(service.process().Stderr(), Not(HasSubstr("Failed to write to log")));
}

// Characters that do not print as themselves are escaped on the console, and
// texts are lower-cased in every script.
TEST(Logging, ConsoleEscapesWhatDoesNotPrintAndLowerCasesEveryScript) {
  Service service(ServiceOptions().MaxSize(R"(10\u0531\u0532\u00a0\u3000\U000E0001\u0378)"));
  const ExitStatus status = service.process().Wait();
  EXPECT_TRUE(status.exited && status.code == 1) << Describe(status);
  EXPECT_THAT(service.process().Stderr(),
              HasSubstr("level=error msg=\"Parsing log size failed: unhandled size name: "
                        "\xd5\xa1\xd5\xa2\\u00a0\\u3000\\U000e0001\\u0378\"\n"));
}

TEST(Logging, TheLevelTextIsLowerCasedInEveryScript) {
  Service service(ServiceOptions().Level(R"("\u0531\u0532 DEBU\u011E \u01C4")"));
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  const ExitStatus status = service.Stop();
  EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);
  EXPECT_THAT(service.LogFile(),
              HasSubstr("unknown log level: \xd5\xa1\xd5\xa2 debu\xc4\x9f \xc7\x86, use default "
                        "level: warn\n"));
}

}  // namespace
}  // namespace e2e
