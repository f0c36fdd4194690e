// --version and --web.listen-address of the real binary.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/service_harness.h"
#include "support/wait_for.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(CommandLine, VersionPrintsNameVersionAndRevisionAndIsNotInTheHelp) {
  const Finished version = RunToEnd({"--version"});
  EXPECT_TRUE(version.status.exited && version.status.code == 0) << Describe(version.status);
  EXPECT_THAT(version.out,
              MatchesRegex(R"(tablerow_exporter, version [0-9][^ ]* \(revision [0-9a-f]+\)
)"));
  // Other options on the line do not matter, as for the help.
  EXPECT_EQ(RunToEnd({"--config", "/nowhere", "--version"}).out, version.out);

  const Finished help = RunToEnd({"--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_THAT(help.err, HasSubstr("--web.config.file"));
  EXPECT_THAT(help.err, Not(HasSubstr("--version")));
  EXPECT_THAT(help.err, Not(HasSubstr("--web.listen-address")));
}

// The option's address and port replace the file's, in each of its forms;
// the file's port is then left unused.
TEST(CommandLine, ListenAddressOverridesTheConfigurationFile) {
  const struct {
    const char* form;  // with {} for the port
    const char* url_host;
  } cases[] = {
      {"127.0.0.1:{}", "127.0.0.1"},
      {":{}", "127.0.0.1"},
      {"[::1]:{}", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const int port = FreePort();
    Service service(
        ServiceOptions().Args({"--web.listen-address", fmt::format(fmt::runtime(c.form), port)}));
    const std::string url = fmt::format("http://{}:{}/healthz", c.url_host, port);
    EXPECT_TRUE(support::WaitFor([&] { return Curl({url}).reply.status == 200; }, 15s))
        << service.process().Stderr();
    EXPECT_EQ(Get(service.port(), "/healthz").status, 0) << "the file's port is not listened on";
    EXPECT_THAT(service.process().Stdout(), HasSubstr(fmt::format(":{}]", port)));
    const ExitStatus status = service.Stop();
    EXPECT_TRUE(status.exited && status.code == 0) << Describe(status);
  }
}

}  // namespace
}  // namespace e2e
