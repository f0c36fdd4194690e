// Runs the demo program as a real process: exit status, which stream gets
// what, and the shell and man page outputs read back by the real tools.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A status of -1 means the process did not start or did not exit normally. Real exit statuses are
// 0 to 255, so the two cannot be confused.
struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with extra environment entries, collecting both streams.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {}) {
  // Close-on-exec keeps the four pipe ends out of the child. The copies that dup2 makes on
  // descriptors 1 and 2 do not carry the flag, so those two survive the exec.
  std::array<int, 2> out_pipe{}, err_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  // The pointers borrow from the strings in `argv` and `env`, which must stay unchanged until the
  // spawn returns. Both arrays need a null pointer at the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    // The width of the caller's terminal must not affect the help text. A test that wants a
    // certain width passes its own COLUMNS entry, which is added after this loop.
    if (std::string_view(*e).starts_with("COLUMNS=")) continue;
    envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  // Searches PATH when the name has no slash, which is how "bash" and "man" are found. Failure
  // comes back as the return value, not through errno.
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent has to close its own write ends after the spawn. While it held them, the pipes
  // would not report end of file and the read loop below would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
  }
  // Both pipes are drained together. Reading one to its end first could deadlock, with the child
  // blocked on writing to the other, full pipe.
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Tests for any event and not just POLLIN, since a closed write end may show up as POLLHUP
      // alone. The read then returns 0, which closes this side.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor and clears their revents, so the array can
        // keep its size and its pairing with `sinks`.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child killed by a signal has no exit status and is reported as -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

// Puts the program's path in front as argv[0], so callers list just the arguments that follow it.
ProcessResult Demo(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{CLI_DEMO_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, env);
}

TEST(DemoProcess, ErrorsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--bogus"}, "cli_demo: error: unknown long flag '--bogus', try --help\n"},
      {{"--config", "a", "--config", "b"},
       "cli_demo: error: flag 'config' cannot be repeated, try --help\n"},
      {{"--insecure=true"}, "cli_demo: error: unexpected true, try --help\n"},
      {{"--rate_limit_interval", "5"},
       "cli_demo: error: invalid duration \"5\": missing unit, try --help\n"},
      // After "--" a completion request is a positional argument like any other.
      {{"--", "--completion-bash"}, "cli_demo: error: unexpected --completion-bash, try --help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult run = Demo(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "");
  }
}

TEST(DemoProcess, HelpGoesToStandardErrorWithStatusZero) {
  // The second command line also has a value that is not a number. Help still has to win over it,
  // with status 0 and no error line.
  for (const auto& args : {std::vector<std::string>{"-h"},
                           std::vector<std::string>{"--help", "--rate_limit_size=x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // A fixed width of 100 columns makes the wrapping predictable, so the phrase checked below
    // stays on one line.
    const ProcessResult run = Demo(args, {"COLUMNS=100"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.err, StartsWith("usage: cli_demo [<flags>]\n\nFlags:\n  -h, --help "));
    EXPECT_THAT(run.err, HasSubstr("(also try --help-long and --help-man).\n"));  // one line
    EXPECT_EQ(run.out, "");
  }
}

TEST(DemoProcess, ParsedValuesReachTheProgram) {
  // Mixes a short option, a switch and a joined value. The size "2.9" arrives as 2, and the
  // options left out print their defaults.
  const ProcessResult run = Demo({"-s", "http://h/m", "--insecure", "--rate_limit_size=2.9"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "scrape_uri=http://h/m insecure=1 config=/etc/velmo-exporter/tablerow-exporter.yaml "
            "rate_limit_interval=1s rate_limit_size=2 use_ratelimit=0\n");
}

TEST(DemoProcess, HiddenOptionsWriteToStandardOutput) {
  // Unlike plain --help, this listing goes to standard output, so the error stream must stay
  // empty.
  const ProcessResult run = Demo({"--help-long"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("--completion-script-zsh"));
}

// Sources the bash script as a user would and asks it to complete, checking
// COMPREPLY. The completion function is found through `complete -p`, which
// also shows the script registered it for the program's name.
TEST(DemoProcess, BashCompletionScriptCompletesFlags) {
  // `try` imitates what bash sets up before it calls a completion function: the words of the line,
  // and the index of the word being completed, here the last. For `try "$1" --r` there are two
  // words and COMP_CWORD is 1. The brackets in the echo make an empty reply visible as "[]".
  const std::string script = R"sh(
source <("$1" --completion-script-bash)
fn=$(complete -p cli_demo | sed -E 's/.* -F ([^ ]+) .*/\1/')
try() {
  COMP_WORDS=("$1" "${@:2}")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  COMPREPLY=()
  "$fn"
  echo "[${COMPREPLY[*]}]"
}
try "$1" --r
try "$1" --insecure --use_ratelimit -c x --
try "$1" --config ''
try "$1" -s
)sh";
  // With `bash -c`, the word after the script becomes $0 and the next one $1, so the second "bash"
  // is a filler and the demo's path arrives as "$1".
  const ProcessResult run = RunProcess({"bash", "-c", script, "bash", CLI_DEMO_PATH});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "[--rate_limit_interval --rate_limit_size]\n"
            "[--help --scrape_uri --rate_limit_interval --rate_limit_size --web.config.file]\n"
            "[]\n"
            "[]\n");
}

TEST(DemoProcess, ManPageRendersWithoutWarnings) {
  const ProcessResult page = Demo({"--help-man"});
  ASSERT_EQ(page.status, 0);
  const auto path = std::filesystem::path(::testing::TempDir()) / "cli_demo.1";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before `man` opens it.
  std::ofstream(path) << page.out;
  // MANWIDTH fixes the line length, so the phrases searched for below do not depend on the
  // terminal. Formatter warnings go to standard error, which is why that stream must be empty.
  const ProcessResult man = RunProcess({"man", "--warnings", "-l", path.string()}, {"MANWIDTH=80"});
  std::filesystem::remove(path);
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.err, "");
  EXPECT_THAT(man.out, HasSubstr("-c, --config=\"/etc/velmo-exporter/tablerow-exporter.yaml\""));
  EXPECT_THAT(man.out, HasSubstr("rate limit interval"));
  EXPECT_THAT(man.out, Not(HasSubstr("completion-script-zsh")));  // hidden
}

}  // namespace
