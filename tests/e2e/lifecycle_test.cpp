// Start-up, stop and exit status of the real binary.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/service_harness.h"
#include "platform/http/test_pki.h"

namespace e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string LastLine(const std::string& text) {
  auto lines = Lines(text);
  return lines.empty() ? std::string() : lines.back();
}

TEST(Lifecycle, SignalStopsTheServerInOrder) {
  const struct {
    int sig;
    const char* description;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Service service;
    ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
    // An idle kept-alive connection does not hold the shutdown up.
    RawClient idle(service.port());
    ASSERT_TRUE(idle.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.ReadUntil("normally.\"}\n"));
    const ExitStatus status = service.Stop(c.sig);
    EXPECT_EQ(idle.ReadToEnd(), "");
    EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);

    const std::string log = service.LogFile();
    EXPECT_EQ(FindInOrder(log, {fmt::format("Server is running on 127.0.0.1:{}", service.port()),
                                "tablerow_exporter sucessfully setup. SetUp running.",
                                "Runing  tablerow_exporter",
                                fmt::format("service received signal: {}", c.description),
                                "Stopping Server", "Shutting down server...",
                                "Server gracefully stopped", "Exit exporter server completed"}),
              "")
        << log;
    EXPECT_EQ(CountLines(log, "Stopping Server"), 1);

    const std::string out = service.process().Stdout();
    EXPECT_THAT(out, StartsWith(fmt::format(
                         "Listening and serving tablerow_exporter on [http://127.0.0.1:{}]\n",
                         service.port())));
    EXPECT_THAT(out, EndsWith("\nShutting down server..."));
    // Once the log file has taken over, standard error stays quiet.
    EXPECT_THAT(service.process().Stderr(), Not(HasSubstr("Stopping Server")));
  }
}

// A client that has begun a request and never finishes it keeps the shutdown
// waiting until its deadline. A second SIGTERM meanwhile changes nothing.
TEST(Lifecycle, ShutdownGivesUpAfterItsDeadlineAndIgnoresASecondSignal) {
  Service service;
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  RawClient slow(service.port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  // Once the server has read the first bytes the request is in progress.
  ASSERT_TRUE(slow.ServerHasRead(5s));

  service.process().Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);  // well inside the one-second shutdown
  service.process().Signal(SIGTERM);
  const ExitStatus status = service.process().Wait();
  EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);

  const std::string log = service.LogFile();
  EXPECT_EQ(FindInOrder(log, {"service received signal: terminated", "Stopping Server",
                              "Shutting down server...", "[WARNING]", "Server shutdown timed out",
                              "Exit exporter server completed"}),
            "")
      << log;
  EXPECT_EQ(CountLines(log, "service received signal"), 1) << log;
  EXPECT_EQ(CountLines(log, "Stopping Server"), 1) << log;
  EXPECT_THAT(log, Not(HasSubstr("Server gracefully stopped")));
  EXPECT_THAT(service.process().Stdout(), EndsWith("\nShutting down server..."));
  // The unfinished request got no reply; its connection ended with the process.
  EXPECT_EQ(slow.ReadToEnd(), "");
}

// A port that cannot be listened on is found by the serving task: the stop
// sequence runs, then the error ends the process with status 1.
TEST(Lifecycle, ListeningFailureEndsWithStatusOne) {
  const int busy_port = FreePort();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(busy_port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  const struct {
    int port;
    std::string error;
  } cases[] = {
      {busy_port, fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", busy_port)},
      // Not a port at all, rather than some port modulo 65536.
      {70000, "listen tcp: address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Service service(ServiceOptions().Port(c.port));
    const ExitStatus status = service.process().Wait();
    EXPECT_TRUE(status.exited && status.code == 1) << Describe(status);

    EXPECT_EQ(LastLine(service.process().Stderr()), c.error) << service.process().Stderr();
    const std::string log = service.LogFile();
    EXPECT_EQ(FindInOrder(log, {"ListenAndServe Error: " + c.error, "Run error: " + c.error,
                                "Stopping Server", "Shutting down server...",
                                "Server gracefully stopped", "Exit exporter server completed"}),
              "")
        << log;
    EXPECT_THAT(service.process().Stdout(), EndsWith("Shutting down server..."));
  }
  ::close(holder);
}

// A metrics path the multiplexer cannot take as a plain route of its own, or
// one it would never route to because it cleans the path first, fails the
// HTTP stage: status 1 before anything listens, the error as the last line of
// standard error and in the log file.
TEST(Lifecycle, UnusableMetricsPathEndsWithStatusOne) {
  const struct {
    const char* path;
    const char* reason;  // how the error goes on, when it matters
  } cases[] = {
      {"/healthz", "taken by another route"},
      {"/", "taken by another route"},
      {"/favicon.ico", "taken by another route"},
      {"", ""},
      {"metrics", ""},
      {"GET /m", ""},
      {"/{x}", ""},
      {"//metrics", "not in canonical form, requests would be redirected to \"/metrics\""},
      {"/a/../metrics", "not in canonical form, requests would be redirected to \"/metrics\""},
      {"/metrics/.", "not in canonical form, requests would be redirected to \"/metrics\""},
      {"/metrics//", "not in canonical form, requests would be redirected to \"/metrics/\""},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    Service service(ServiceOptions().Yaml(fmt::format("metricsPath: \"{}\"\n", path)));
    const ExitStatus status = service.process().Wait();
    EXPECT_TRUE(status.exited && status.code == 1) << Describe(status);
    const std::string expected = fmt::format("invalid metrics path \"{}\": {}", path, reason);
    const std::string err = service.process().Stderr();
    EXPECT_THAT(LastLine(err), StartsWith(expected)) << err;
    const std::string log = service.LogFile();
    EXPECT_THAT(log, HasSubstr("SetUp error: " + expected));
    EXPECT_THAT(log, Not(HasSubstr("Run error")));
    EXPECT_THAT(log, Not(HasSubstr("Stopping Server")));
    EXPECT_THAT(service.process().Stdout(), Not(HasSubstr("Listening and serving")));
  }
}

// A web configuration file that cannot protect the endpoint fails the HTTP
// stage before anything listens: status 1, and the error names the file and
// the key, also when the key's file is the problem.
TEST(Lifecycle, UnusableWebConfigFileEndsWithStatusOne) {
  TempDir dir;
  http_test::TestPki pki(dir.path());
  pki.Issue("one", "one");
  pki.Issue("two", "two");
  const auto path = [&dir](const char* name) { return (dir.path() / name).string(); };
  const struct {
    const char* file;   // nullptr: the file does not exist
    std::string error;  // after "web config file <path>: "
  } cases[] = {
      {nullptr, fmt::format("open {}: No such file or directory", path("web.yml"))},
      // A misspelt key must not leave the endpoint open.
      {"tls_server_config:\n  cert_file: one.crt\n  key_file: one.key\n"
       "basic_auth_user:\n  prometheus: x\n",
       "yaml: line 4: unknown key \"basic_auth_user\""},
      {"tls_server_config:\n  cert_file: one.crt\n  key_file: one.key\n  min_version: TLS14\n",
       "tls_server_config.min_version: unknown version \"TLS14\" (TLS10, TLS11, TLS12 or TLS13)"},
      {"basic_auth_users:\n  prometheus: secret\n",
       "basic_auth_users.prometheus: not a bcrypt hash ($2a$, $2b$ or $2y$, 60 characters)"},
      {"tls_server_config:\n  cert_file: missing.crt\n  key_file: one.key\n",
       fmt::format("tls_server_config.cert_file: open {}: No such file or directory",
                   path("missing.crt"))},
      {"tls_server_config:\n  cert_file: one.crt\n  key_file: two.key\n",
       fmt::format("tls_server_config.key_file: {}: ", path("two.key"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove(path("web.yml"));
    if (c.file != nullptr) std::ofstream(path("web.yml")) << c.file;
    Service service(ServiceOptions().Args({"--web.config.file", path("web.yml")}));
    const ExitStatus status = service.process().Wait();
    EXPECT_TRUE(status.exited && status.code == 1) << Describe(status);
    const std::string expected = fmt::format("web config file {}: {}", path("web.yml"), c.error);
    const std::string err = service.process().Stderr();
    EXPECT_THAT(LastLine(err), StartsWith(expected)) << err;
    EXPECT_THAT(service.LogFile(), HasSubstr("SetUp error: " + expected));
    EXPECT_THAT(service.process().Stdout(), Not(HasSubstr("Listening and serving")));
    EXPECT_EQ(Get(service.port(), "/healthz").status, 0);
  }
}

// The log stage still writes to standard error; when it fails, nothing has
// been started and no log file is made.
TEST(Lifecycle, UnparsableLogSizeEndsWithStatusOne) {
  Service service(ServiceOptions().MaxSize("10XB"));
  const ExitStatus status = service.process().Wait();
  EXPECT_TRUE(status.exited && status.code == 1) << Describe(status);
  const std::string err = service.process().Stderr();
  EXPECT_EQ(FindInOrder(err, {"Parsing log size failed: unhandled size name: xb",
                              "SetUp error: unhandled size name: xb",
                              "SetUp error: unhandled size name: xb"}),
            "")
      << err;
  EXPECT_EQ(LastLine(err), "unhandled size name: xb");
  EXPECT_THAT(service.process().Stdout(), Not(HasSubstr("Listening and serving")));
  EXPECT_FALSE(std::filesystem::exists(service.log_path()));
}

TEST(Lifecycle, CommandLineErrorsAndHelp) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* stderr_check;  // the last line, exactly, or the start of the help
    bool whole_last_line;
  } cases[] = {
      {{"--bogus"}, 1, "tablerow_exporter: error: unknown long flag '--bogus', try --help", true},
      {{"-h"}, 0, "usage: tablerow_exporter [<flags>]", false},
      {{"--help", "--rate_limit_interval", "5"}, 0, "usage: tablerow_exporter [<flags>]", false},
      {{"--rate_limit_interval", "5"}, 1, "tablerow_exporter: error: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Finished f = RunToEnd(c.args);
    EXPECT_TRUE(f.status.exited && f.status.code == c.code) << Describe(f.status);
    if (c.whole_last_line) {
      EXPECT_EQ(LastLine(f.err), c.stderr_check) << f.err;
    } else if (c.code == 0) {
      EXPECT_THAT(f.err, HasSubstr(c.stderr_check));
      EXPECT_THAT(f.err, HasSubstr("--use_ratelimit"));
      EXPECT_THAT(f.err, HasSubstr("--web.config.file=\"\""));
    } else {
      EXPECT_THAT(LastLine(f.err), StartsWith(c.stderr_check)) << f.err;
    }
    EXPECT_THAT(f.out, Not(HasSubstr("Listening and serving")));
  }
}

}  // namespace
}  // namespace e2e
