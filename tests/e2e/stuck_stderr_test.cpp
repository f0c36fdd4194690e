// Standard error a pipe that nobody reads while every scrape fails and logs
// an error line there: the server keeps answering and stops on time.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "e2e/service_harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    ADD_FAILURE() << name << " is not set: start MariaDB with scripts/mariadb.sh";
  return value == nullptr ? std::string() : value;
}

struct Timed {
  int status = 0;
  double seconds = 0;  // as curl measured the whole request
};

// One request with curl, given at most `max_seconds`.
Timed TimedGet(const std::string& url, int max_seconds) {
  const Finished f = CurlRaw({"-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                              "--max-time", std::to_string(max_seconds), url});
  Timed t;
  std::sscanf(f.out.c_str(), "%d %lf", &t.status, &t.seconds);
  return t;
}

TEST(StuckStandardError, HealthzKeepsAnsweringAndTheProcessStopsOnTime) {
  // A wrong password: every scrape fails and writes an error line on
  // standard error. Other tests need the file gone again.
  struct RemoveAtEnd {
    ~RemoveAtEnd() { std::filesystem::remove(kCollectorSettingsPath); }
  } remove_at_end;
  std::ofstream(kCollectorSettingsPath, std::ios::trunc)
      << "db_host: " << Env("TABLEROW_TEST_MYSQL_HOST")
      << "\ndb_port: " << Env("TABLEROW_TEST_MYSQL_PORT")
      << "\ndb_username: " << Env("TABLEROW_TEST_MYSQL_USER")
      << "\ndb_password: not-the-password\ndb_name: mysql\n";
  Service service(ServiceOptions().Level("info").UnreadStderr());
  ASSERT_TRUE(service.WaitReady());

  // Fill the pipe, then scrape on: every scrape still gets its answer.
  int scrapes = 0;
  for (; scrapes < 2000 && service.process().StderrPending() < 4096 - 512; ++scrapes) {
    ASSERT_EQ(TimedGet(service.Url("/metrics"), 10).status, 200) << "scrape " << scrapes;
  }
  ASSERT_GE(service.process().StderrPending(), 4096 - 512) << "the error lines did not come";
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(TimedGet(service.Url("/metrics"), 10).status, 200) << "scrape after the pipe filled";
  }

  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    const Timed t = TimedGet(service.Url("/healthz"), 10);
    ASSERT_EQ(t.status, 200);
    latencies.push_back(t.seconds);
  }
  std::sort(latencies.begin(), latencies.end());
  const std::string figures =
      fmt::format("{} scrapes filled the pipe; /healthz median {:.1f} ms, max {:.1f} ms", scrapes,
                  latencies[10] * 1e3, latencies.back() * 1e3);
  RecordProperty("healthz_latency", figures);
  std::printf("%s\n", figures.c_str());
  // The target is 100 ms; the bound only proves that nothing waits on the pipe.
  EXPECT_LT(latencies.back(), 2.0) << figures;

  const auto signalled = std::chrono::steady_clock::now();
  service.process().Signal(SIGTERM);
  const ExitStatus status = service.process().Wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);
  EXPECT_LT(took, 5s);
  std::printf("stopped %.2f s after SIGTERM\n", std::chrono::duration<double>(took).count());
  EXPECT_EQ(FindInOrder(service.LogFile(), {"Stopping Server", "Exit exporter server completed"}),
            "");

  // What reached the pipe after the start-up lines is whole lines of the
  // standard logger's format.
  service.process().ReadStderr();
  const std::string err = service.process().Stderr();
  int logged = 0;
  const std::regex line_re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error .*)");
  for (const std::string& line : Lines(err)) {
    if (line.empty() || line.starts_with("level=")) continue;
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    ++logged;
  }
  EXPECT_GE(logged, 10);
  EXPECT_THAT(err, HasSubstr("Access denied for user"));
}

}  // namespace
}  // namespace e2e
