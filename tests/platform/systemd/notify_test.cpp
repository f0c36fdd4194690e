/*
 * Plays the service manager's side of the notify protocol: a Unix datagram socket is bound in a
 * temporary folder, NOTIFY_SOCKET points to it, and the tests read back what the notify functions
 * sent. Reads never wait, so a datagram must be queued by the time a notify call returns. Tests
 * change the variable after setup to play an absent or vanished manager.
 */
#include "platform/systemd/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace platform::systemd {
namespace {

using ::platform::testing::HasError;
using ::platform::testing::IsOk;
using ::testing::HasSubstr;

// A service manager's notification socket in a temporary folder, named by
// NOTIFY_SOCKET while the fixture lives.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy leaves its last byte alone, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    // TearDown runs even when an assertion in SetUp failed, and fd_ is then still -1 if no socket
    // was made.
    if (fd_ >= 0) ::close(fd_);
  }

  // The next datagram, or "" when none is waiting.
  std::string Received() const {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  support::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(NotifyTest, EachStateReachesTheManagerAsOneDatagram) {
  const struct {
    Result<void> (*notify)();
    const char* sent;
  } cases[] = {
      {NotifyReady, "READY=1"}, {NotifyStopping, "STOPPING=1"}, {NotifyReloading, "RELOADING=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_THAT(c.notify(), IsOk());
    EXPECT_EQ(Received(), c.sent);
    // A second read finding nothing proves that the state came as a single datagram.
    EXPECT_EQ(Received(), "");
  }
}

TEST_F(NotifyTest, WithoutNotifySocketNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_THAT(NotifyReady(), IsOk());
  EXPECT_THAT(NotifyStopping(), IsOk());
  // The socket is still bound, so a datagram sent to it regardless would show up here.
  EXPECT_EQ(Received(), "");
}

TEST_F(NotifyTest, AManagerThatIsGoneIsAnError) {
  ::setenv("NOTIFY_SOCKET", (dir_.path() / "gone").c_str(), 1);
  // Nothing is bound at this path, so the send fails; the system's reason after the colon is left
  // open.
  EXPECT_THAT(NotifyReady(),
              HasError(HasSubstr("failed to notify the service manager of \"READY=1\": ")));
}

}  // namespace
}  // namespace platform::systemd
