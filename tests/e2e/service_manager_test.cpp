// The real binary under a service manager's eyes: readiness and stop through
// a notification socket the test binds where systemd would (NOTIFY_SOCKET),
// and SIGHUP reloading instead of ending the process.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "e2e/service_harness.h"
#include "support/wait_for.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether something accepts connections on the loopback port right now.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The service manager's end: a datagram socket named by NOTIFY_SOCKET for
// the processes started while it lives.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = (dir_.path() / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(fmt::format("notify socket: {}", std::strerror(errno)));
    }
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next message, or "" when none comes within `timeout`.
  std::string Next(std::chrono::milliseconds timeout = 15s) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceManager, ReadyOnceThePortListensAndStoppingWhenTheStopBegins) {
  NotifySocket manager;
  Service service;
  EXPECT_EQ(manager.Next(), "READY=1") << service.process().Stderr();
  // Said after the listening socket was opened, never before.
  EXPECT_TRUE(Listening(service.port()));
  ASSERT_TRUE(service.WaitReady());

  service.process().Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  const ExitStatus status = service.process().Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);
  EXPECT_EQ(manager.Next(100ms), "") << "nothing after the stop";
  EXPECT_EQ(FindInOrder(service.LogFile(), {"service received signal: terminated",
                                            "Stopping Server", "Exit exporter server completed"}),
            "");
}

TEST(ServiceManager, AStartThatCannotListenIsNeverReady) {
  NotifySocket manager;
  const int busy_port = FreePort();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(busy_port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  Service service(ServiceOptions().Port(busy_port));
  const ExitStatus status = service.process().Wait();
  EXPECT_TRUE(status.exited && status.code == 1) << Describe(status);
  // The stop still says it began; READY=1 never came.
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(manager.Next(100ms), "");
  ::close(holder);
}

TEST(ServiceManager, SighupReopensTheLogFileMovedAwayAndKeepsServing) {
  NotifySocket manager;
  Service service;
  ASSERT_EQ(manager.Next(), "READY=1");
  ASSERT_TRUE(service.WaitReady());
  // What an outside rotation tool does: move the file, then send SIGHUP.
  const fs::path moved = service.dir() / "logs" / "exporter.log.moved";
  ASSERT_TRUE(support::WaitFor([&] { return fs::exists(service.log_path()); }, 10s));
  fs::rename(service.log_path(), moved);

  for (int reload = 1; reload <= 2; ++reload) {
    SCOPED_TRACE(reload);
    service.process().Signal(SIGHUP);
    EXPECT_EQ(manager.Next(), "RELOADING=1");
    EXPECT_EQ(manager.Next(), "READY=1");
    ASSERT_TRUE(support::WaitFor(
        [&] {
          return CountLines(service.LogFile(), "Reloaded on SIGHUP: log file reopened") == reload;
        },
        10s))
        << service.LogFile();
  }
  EXPECT_TRUE(service.process().Running());
  EXPECT_EQ(Get(service.port(), "/healthz").status, 200);

  // Lines from before the signal stay in the moved file, the rest go to the
  // new one under the configured name.
  const std::string old_lines = ReadFileText(moved);
  EXPECT_THAT(old_lines, HasSubstr("Runing  tablerow_exporter"));
  EXPECT_THAT(old_lines, Not(HasSubstr("Reloaded on SIGHUP")));
  const ExitStatus status = service.Stop();
  EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);
  EXPECT_EQ(FindInOrder(service.LogFile(),
                        {"Reloaded on SIGHUP: log file reopened, no web "
                         "configuration file",
                         "service received signal: terminated", "Exit exporter server completed"}),
            "")
      << service.LogFile();
  EXPECT_THAT(service.process().Stdout(), Not(HasSubstr("Reloaded")));
}

// SIGHUP reads the web configuration file again: a changed password hash is
// in force once the reload line is written; a file that no longer loads
// leaves the last good one in force, and says so.
TEST(ServiceManager, SighupReadsTheWebConfigurationAgainAndKeepsTheLastGoodOne) {
  TempDir web_dir;
  const fs::path web = web_dir.path() / "web.yml";
  const auto write_web = [&](const std::string& text) {
    // Written beside and renamed over, as editors and configuration tools do.
    const fs::path next = web_dir.path() / "web.yml.new";
    std::ofstream(next, std::ios::binary) << text;
    fs::rename(next, web);
  };
  const auto users = [](const std::string& password) {
    return fmt::format("basic_auth_users:\n  prometheus: {}\n", BcryptHash(password));
  };
  write_web(users("first"));
  Service service(ServiceOptions().Args({"--web.config.file", web.string()}));
  ASSERT_TRUE(service.WaitReady(15s, 401)) << service.process().Stderr();
  const auto status = [&](const std::string& password) {
    return Curl({"-u", "prometheus:" + password, service.Url("/healthz")}).reply.status;
  };
  ASSERT_EQ(status("first"), 200);

  const struct {
    const char* what;
    std::string file;
    const char* line;
    const char* accepted;
    const char* refused;
  } steps[] = {
      {"a changed hash", users("second"),
       "Reloaded on SIGHUP: log file reopened, web configuration file read again", "second",
       "first"},
      {"a broken file", "basic_auth_users: [unclosed\n",
       "Reloaded on SIGHUP: log file reopened, last good web configuration kept", "second",
       "first"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    write_web(s.file);
    const int before = CountLines(service.LogFile(), s.line);
    service.process().Signal(SIGHUP);
    ASSERT_TRUE(
        support::WaitFor([&] { return CountLines(service.LogFile(), s.line) > before; }, 10s))
        << service.LogFile();
    EXPECT_EQ(status(s.accepted), 200);
    EXPECT_EQ(status(s.refused), 401);
  }
  EXPECT_THAT(LineContaining(service.LogFile(),
                             "Failed to reload the web configuration, the last good one stays: "),
              HasSubstr(web.string()));
  const ExitStatus stopped = service.Stop();
  EXPECT_TRUE(stopped.exited && stopped.code == 0) << Describe(stopped);
}

}  // namespace
}  // namespace e2e
