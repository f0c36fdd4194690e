// The real binary against clients and conditions at the edge of HTTP: request
// lines it does not speak, and running out of file descriptors.
#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(HttpLimits, WellFormedVersionsOtherThan10And11Get505MalformedOnes400) {
  Service service;
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  const struct {
    const char* version;
    const char* status_line;
  } cases[] = {
      {"HTTP/2.0", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"HTTP/1.2", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"HTTP/9.9", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"HTTP/1.x", "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/12", "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/1.1", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    RawClient client(service.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(
        fmt::format("GET /healthz {}\r\nHost: x\r\nConnection: close\r\n\r\n", c.version)));
    const std::string reply = client.ReadToEnd();
    EXPECT_THAT(reply, StartsWith(c.status_line)) << reply;
  }
  EXPECT_EQ(service.Stop().code, 0);
}

// How many descriptors the process has open.
int OpenDescriptors(pid_t pid) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fmt::format("/proc/{}/fd", pid).c_str()),
                                                ::closedir);
  if (!dir) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(dir.get())) n += entry->d_name[0] != '.';
  return n;
}

// At the open-file limit the server cannot take a waiting connection: it says
// so in the log at error level, at most once a second with the count of
// errors left out, and serves the connection once a descriptor is free again.
TEST(HttpLimits, AcceptErrorsAtTheOpenFileLimitAreLoggedAndServingResumes) {
  Service service;
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  const pid_t pid = service.process().pid();

  // Room for a few more descriptors only. Only the soft limit moves, so that
  // it can go back up later.
  const int open = OpenDescriptors(pid);
  ASSERT_GT(open, 0);
  rlimit normal{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0) << std::strerror(errno);
  const rlimit low{.rlim_cur = static_cast<rlim_t>(open + 3), .rlim_max = normal.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  // Kept-alive clients take the free descriptors one by one, each proven
  // served; the first that is not served is the one the server cannot accept,
  // which the log then says.
  constexpr const char* kRequest = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr const char* kReplyEnd = "normally.\"}\n";
  std::vector<std::unique_ptr<RawClient>> held;
  std::unique_ptr<RawClient> waiting;
  while (!waiting) {
    ASSERT_LT(held.size(), 20u) << "the server never ran out of descriptors";
    auto client = std::make_unique<RawClient>(service.port());
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(client->Send(kRequest));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither served nor refused";
      if (client->Readable(20ms)) {
        ASSERT_TRUE(client->ReadUntil(kReplyEnd));
        held.push_back(std::move(client));
        break;
      }
      if (service.LogFile().find("http: Accept error") != std::string::npos) {
        waiting = std::move(client);
        break;
      }
    }
  }

  // While the limit lasts, the retries are reported once a second.
  const auto reported_again = [&] {
    return CountLines(service.LogFile(), "more since the last report)") > 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!reported_again() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string log = service.LogFile();
  const std::string first = LineContaining(log, "http: Accept error");
  EXPECT_THAT(first, StartsWith("[ERROR]")) << log;
  EXPECT_THAT(first, HasSubstr("http: Accept error: Too many open files; retrying in 5ms")) << log;
  const std::string second = LineContaining(log, "more since the last report)");
  EXPECT_THAT(second, StartsWith("[ERROR]")) << log;
  EXPECT_THAT(second, HasSubstr("http: Accept error: Too many open files; retrying in ")) << log;
  EXPECT_THAT(first, Not(HasSubstr("since the last report")));

  // A descriptor comes free: the waiting connection is served.
  held.pop_back();
  EXPECT_TRUE(waiting->ReadUntil(kReplyEnd));

  // The normal limit again before the stop: the sanitizers of a test build
  // need a descriptor of their own for some of their checks, and report false
  // errors without one.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &normal, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(service.Stop().code, 0) << service.process().Stderr() << service.LogFile();
}

}  // namespace
}  // namespace e2e
