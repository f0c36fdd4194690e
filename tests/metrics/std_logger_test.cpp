#include "metrics/std_logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_fd.h"

namespace {

using metrics_test::CaptureFd;

TEST(StdLoggerTest, FormatsLocalTimeAndEndsEachLineOnce) {
  // 2024-02-29 23:59:07 UTC, shown in a zone east of UTC: the date turns over.
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved == nullptr ? "" : saved;
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  const auto when = std::chrono::system_clock::from_time_t(1709251147);

  struct Case {
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {"Error pinging MySQL: refused", "2024/03/01 08:59:07 Error pinging MySQL: refused\n"},
      {"already ended\n", "2024/03/01 08:59:07 already ended\n"},
      {"two\nlines", "2024/03/01 08:59:07 two\nlines\n"},
      {"", "2024/03/01 08:59:07 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(metrics::FormatStdLogLine(when, c.message), c.line);
  }

  if (saved == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", saved_tz.c_str(), 1);
  }
  ::tzset();
}

TEST(StdLoggerTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  metrics::StdLogger log;
  CaptureFd err(STDERR_FILENO, [&] { return log.Flush(std::chrono::seconds(10)); });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &log] {
        // Long enough that a line written in pieces would show it.
        const std::string body(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log.Logf("{} {}", t, body);
      });
    }
  }
  const std::string text = err.Take();

  // "YYYY/MM/DD HH:MM:SS <t> " and then 3000 times the letter of thread <t>.
  const std::regex prefix_re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\d) )");
  std::istringstream in(text);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, prefix_re, std::regex_constants::match_continuous))
        << "line " << lines << " starts badly";
    const char letter = static_cast<char>('a' + (m[1].str()[0] - '0'));
    ASSERT_EQ(line.substr(m.length(0)), std::string(3000, letter))
        << "line " << lines << " is mixed";
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Standard error a pipe that nobody reads: logging goes on, what does not fit
// is dropped, and once the pipe drains the count comes in front of the next
// line. The lines that are written keep their order and format.
TEST(StdLoggerTest, AStuckStandardErrorNeverHoldsUpLoggingAndDropsAreCounted) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);

  constexpr int kLines = 20000;  // a full pipe, a full queue and more
  metrics::StdLogger log;
  auto logging = std::async(std::launch::async, [&log] {
    const std::string body(200, 'x');
    for (int i = 0; i < kLines; ++i) log.Logf("line {} {}", i, body);
  });
  const bool done = logging.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

  // The reader comes back.
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  });
  // What was queued goes out first; the next line finds room.
  EXPECT_TRUE(log.Flush(std::chrono::seconds(10)));
  log.Log("after");
  EXPECT_TRUE(log.Flush(std::chrono::seconds(10)));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  ASSERT_TRUE(done) << "logging waited for the stuck pipe";

  const std::regex line_re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d line (\d+) x{200})");
  const std::regex report_re(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Dropped (\d+) log lines while standard error was )"
      R"(not draining)");
  std::istringstream in(text);
  std::string line;
  int written = 0, next = 0;
  long dropped = -1;
  std::vector<std::string> tail;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, line_re)) {
      ASSERT_EQ(dropped, -1) << "a line after the report: " << line;
      const int n = std::stoi(m[1]);
      ASSERT_GE(n, next) << "out of order";
      next = n + 1;
      ++written;
    } else if (std::regex_match(line, m, report_re)) {
      dropped = std::stol(m[1]);
    } else {
      tail.push_back(line.substr(20));
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(written + dropped, kLines);
  EXPECT_EQ(tail, std::vector<std::string>{"after"});
}

TEST(StdLoggerTest, WritesStandardOutputAsIs) {
  metrics::StdLogger log;
  CaptureFd out(STDOUT_FILENO, [&] { return log.Flush(std::chrono::seconds(10)); });
  log.WriteStdout("Error loading config: x\n");
  EXPECT_EQ(out.Take(), "Error loading config: x\n");
}

}  // namespace
