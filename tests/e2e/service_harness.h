#pragma once

// Runs the real tablerow_exporter binary for end-to-end tests: a private
// temporary directory with a configuration file, a free loopback port, the
// process's standard output and error captured, signals, and small HTTP
// clients (curl as a real outside client, Beast for concurrent bursts).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/lines.h"
#include "support/temp_dir.h"

namespace e2e {

using namespace std::chrono_literals;

// A directory under the system's temporary directory, removed with its contents.
using TempDir = support::TempDir;

// A loopback port below 32768 that nothing is bound to right now.
int FreePort();

// Whether process `pid` itself holds a listening TCP socket on `port` (not
// some other program that took the port meanwhile).
bool ListensOn(pid_t pid, int port);

// How a finished process ended.
struct ExitStatus {
  bool exited = false;  // false: killed by a signal (or still running at the deadline)
  int code = -1;        // exit code, or the signal number when !exited
};
std::string Describe(const ExitStatus& s);

// One child process with its standard output and error read into memory.
// With `read_stderr` false, standard error is a one-page pipe that nobody
// reads (a stuck log reader) until ReadStderr() is called.
class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::filesystem::path& cwd, bool read_stderr = true);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  bool Running();
  // Waits up to `timeout`; a child still running then is killed and reported
  // as killed by SIGKILL.
  ExitStatus Wait(std::chrono::milliseconds timeout = 10s);

  std::string Stdout() const;
  std::string Stderr() const;

  // Bytes waiting in an unread standard error pipe.
  int StderrPending() const;
  // Starts reading standard error (once).
  void ReadStderr();

 private:
  void Reap(int status);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
  int unread_err_ = -1;  // the pipe's read end until ReadStderr()
};

// The exporter in a temporary directory, configured by a YAML text that gets
// "port" and "log" (path inside the directory) added unless it sets them.
struct ServiceOptions {
  std::string extra_yaml;         // more top-level keys, one per line
  std::string max_size = "10MB";  // log.max_size
  std::string level = "debug";    // log.level
  std::string max_age;            // log.max_age, left out when empty
  std::optional<int> port;        // default: a free port
  std::vector<std::string> args;  // after "-c <file>"
  bool read_stderr = true;        // false: see Process

  ServiceOptions& Yaml(std::string v) {
    extra_yaml = std::move(v);
    return *this;
  }
  ServiceOptions& Level(std::string v) {
    level = std::move(v);
    return *this;
  }
  ServiceOptions& MaxSize(std::string v) {
    max_size = std::move(v);
    return *this;
  }
  ServiceOptions& MaxAge(std::string v) {
    max_age = std::move(v);
    return *this;
  }
  ServiceOptions& Port(int v) {
    port = v;
    return *this;
  }
  ServiceOptions& Args(std::vector<std::string> v) {
    args = std::move(v);
    return *this;
  }
  ServiceOptions& UnreadStderr() {
    read_stderr = false;
    return *this;
  }
};

class Service {
 public:
  explicit Service(const ServiceOptions& options = {});

  int port() const { return port_; }
  Process& process() { return *process_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path log_path() const { return dir_.path() / "logs" / "exporter.log"; }
  std::string LogFile() const;  // empty when the file does not exist
  std::string Url(std::string_view target) const;

  // Polls a plain-HTTP GET /healthz until it answers `status` (400 from a TLS
  // port, 401 when credentials are needed); false when the process ends or
  // `timeout` passes first.
  [[nodiscard]] bool WaitReady(std::chrono::milliseconds timeout = 15s, int status = 200);
  // SIGTERM, then the exit status.
  ExitStatus Stop(int sig = 15);

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// Runs the binary with these arguments only (no configuration file), in a
// temporary directory, to its end.
struct Finished {
  ExitStatus status;
  std::string out, err;
};
Finished RunToEnd(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 15s);

// An HTTP reply as a client saw it.
struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const;  // first value, or ""
  bool Has(const std::string& lower_name) const { return headers.contains(lower_name); }
};

// Runs /usr/bin/curl with `args` (silent, "-i" added) and parses the one reply
// it prints; raw_stderr holds what curl wrote on standard error.
struct CurlResult {
  int exit_code = -1;
  Reply reply;
  std::string raw_stderr;
};
CurlResult Curl(const std::vector<std::string>& args);
// curl with exactly these arguments; returns its exit code, stdout and stderr.
Finished CurlRaw(const std::vector<std::string>& args);

// One request over a fresh loopback connection with Beast; status 0 when the
// connection fails.
Reply Get(int port, const std::string& target,
          const std::vector<std::pair<std::string, std::string>>& headers = {},
          const std::string& method = "GET");

// `count` requests for `target`, each on its own connection, all connected
// first and then sent at once.
std::vector<Reply> Burst(int port, const std::string& target, int count);

// A plain TCP client socket on loopback, closed with the object. A read that
// waits 10 s for a byte gives up, so that a server that never answers fails a
// test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) const;
  // Whether bytes (or the end of the stream) arrive within `timeout`.
  bool Readable(std::chrono::milliseconds timeout) const;
  // Reads until `end` has come (true) or the peer closes (false).
  bool ReadUntil(std::string_view end) const;
  // Everything until the peer closes.
  std::string ReadToEnd() const;
  // Whether the server has read every byte sent so far, within `timeout`:
  // the kernel shows its end of the connection with an empty receive queue.
  bool ServerHasRead(std::chrono::milliseconds timeout) const;

 private:
  int fd_;
  bool connected_ = false;
};

// A bcrypt hash of `password` for a web configuration file, made the way
// operators are told to make one: htpasswd -nbBC 10 "" password | tr -d ':\n'.
std::string BcryptHash(const std::string& password);

using support::CountLines;
using support::FindInOrder;
using support::LineContaining;
using support::Lines;

// The settings file every scrape reads; these tests rely on its absence.
inline constexpr const char* kCollectorSettingsPath = "/etc/velmo-exporter/tablerow-exporter.yaml";

}  // namespace e2e
