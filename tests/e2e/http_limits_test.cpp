// The real binary against clients at the edge of HTTP.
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

}  // namespace
}  // namespace e2e
