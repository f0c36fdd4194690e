/*
 * Runs the exporter as a child process with its own folder, config and port, sends it HTTP
 * requests, and collects its output and exit status. Service writes the config and owns a Process;
 * Process spawns the child and drains its pipes on reader threads into strings guarded by a mutex.
 * Those threads are joined when the child is reaped, so output read after Wait is no longer
 * growing. Requests go through curl run as another Process, through Beast inside the test process,
 * or through RawClient where a test controls the bytes itself. Before main, a static initializer
 * moves the test process into its own mount namespace, which the children inherit.
 */
#include "e2e/service_harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Handed to posix_spawn so that the child inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Every test process gets a mount namespace of its own in which the
// binary's fixed settings folder is an empty tmpfs: whatever a test writes
// there is seen by the binaries it starts and by nobody else, so tests run in
// parallel and never read or write the machine's own settings. Made before
// main, while the process still has one thread (unshare needs that). The
// tests run as root; without the rights this fails loudly.
[[maybe_unused]] const bool kPrivateSettingsFolder = [] {
  // Reads errno, so it has to be called straight after the step that failed. Exiting here, before
  // main, means no test runs against the machine's own settings.
  const auto fail = [](const char* step) {
    std::fprintf(stderr, "e2e: cannot make a private /etc/velmo-exporter: %s: %s\n", step,
                 std::strerror(errno));
    std::exit(1);
  };
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
  // The new namespace separates mounts, not files, so this folder is made on the real file system
  // and stays there. EEXIST is the normal case after the first run, or when another test process
  // got there first.
  if (::mkdir("/etc/velmo-exporter", 0755) != 0 && errno != EEXIST) fail("mkdir");
  // The copied mounts keep their propagation type. If / stayed shared, the tmpfs mounted below
  // would also appear in the parent namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // In a chroot / is no mount point and keeps its propagation: the folder
    // is made a private mount point of its own (as scripts/private-etc.sh
    // does), so that the tmpfs over it shows nowhere else.
    if (errno != EINVAL) fail("mount --make-rprivate /");
    // This succeeds when the folder is already a mount point; EINVAL says it is not, and the bind
    // over itself turns it into one.
    if (::mount(nullptr, "/etc/velmo-exporter", nullptr, MS_PRIVATE, nullptr) != 0) {
      if (errno != EINVAL) fail("mount --make-private /etc/velmo-exporter");
      if (::mount("/etc/velmo-exporter", "/etc/velmo-exporter", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, "/etc/velmo-exporter", nullptr, MS_PRIVATE, nullptr) != 0)
        fail("mount --bind /etc/velmo-exporter over itself");
      // The bind alone also shows outside the chroot (the build lists the
      // tests outside scripts/private-etc.sh); unmounting it at exit removes
      // that copy too, as unmounts follow the parent's peers.
      std::atexit([] {
        ::umount2("/etc/velmo-exporter", MNT_DETACH);  // the tmpfs
        ::umount2("/etc/velmo-exporter", MNT_DETACH);  // the bind
      });
    }
  }
  // Has to come last: only now is the mount underneath private, so that the tmpfs stays in this
  // namespace.
  if (::mount("tablerow-etc", "/etc/velmo-exporter", "tmpfs", 0, "mode=0755") != 0) fail("mount");
  return true;
}();

// Adds the text of the current errno, so nothing that may change errno should run between the
// failed call and this one.
[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Appends what arrives on fd until end of file or an error, then closes fd, which it owns from
// here on. End of file comes only when every copy of the pipe's write end is closed.
void ReadAll(int fd, std::mutex& mu, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked after the read returns, not around it: a read blocked on a quiet child would
    // otherwise hold up Stdout() and Stderr().
    std::lock_guard lock(mu);
    into.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  // A failed open leaves the stream in a failed state too, so this one check also catches a
  // missing folder.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// The header block and body of curl's "-i" output; a "100 Continue" block
// before the real one is skipped.
Reply ParseCurlOutput(const std::string& raw) {
  Reply reply;
  size_t start = 0;
  for (;;) {
    const size_t end = raw.find("\r\n\r\n", start);
    // Without a complete header block the reply goes back as it stands: untouched for empty
    // output, or with status 100 if only an interim block came.
    if (end == std::string::npos) return reply;
    std::istringstream head(raw.substr(start, end - start));
    std::string line;
    std::getline(head, line);
    reply.status = 0;
    // "HTTP/1.1 200" has 12 characters, the shortest such line that holds a full code. atoi starts
    // after the first space and stops at the next non-digit.
    if (line.size() >= 12) reply.status = std::atoi(line.c_str() + line.find(' ') + 1);
    if (reply.status == 100) {
      start = end + 4;
      continue;
    }
    while (std::getline(head, line)) {
      // getline splits at the \n and leaves the \r of each line ending behind.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // For a value that is empty or all spaces the search gives npos, and erase then clears the
      // whole string.
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace(Lower(line.substr(0, colon)), value);
    }
    reply.body = raw.substr(end + 4);
    return reply;
  }
}

// Stores header names in lower case just as ParseCurlOutput does, so Reply::Header works the same
// on replies from either route.
Reply FromBeast(const bhttp::response<bhttp::string_body>& res) {
  Reply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    reply.headers.emplace(Lower(std::string(field.name_string())), std::string(field.value()));
  }
  reply.body = res.body();
  return reply;
}

}  // namespace

// Below the kernel's ephemeral range (32768 and up), so that no outgoing
// connection of another test or program is handed the port meanwhile.
int FreePort() {
  // One generator for the whole process, seeded from random_device so that test processes running
  // in parallel draw different sequences. It has no lock.
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(pick(random)));
    // The socket is bound but never listens or connects, so closing it releases the port at once
    // for the exporter to take.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return ntohs(addr.sin_port);
  }
  Die("bind to a free port below 32768");
}

// Works in two steps: collect the inodes of all listening sockets on the port, then look for one
// of them among the descriptors of pid. The tables print ports as four hex digits, so 8080 is
// matched as ":1F90"; the address is not compared.
bool ListensOn(pid_t pid, int port) {
  // The kernel's tables name each socket's inode; the process's descriptors
  // link to "socket:[inode]".
  const std::string local_port = fmt::format(":{:04X}", port);
  std::vector<std::string> listening;
  for (const char* table_path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(table_path);
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && local.ends_with(local_port)) {  // 0A: LISTEN
        listening.push_back(fmt::format("socket:[{}]", inode));
      }
    }
  }
  if (listening.empty()) return false;
  std::error_code ec;
  // If the process is gone or its folder cannot be opened, ec is set, the loop has nothing to
  // visit and the answer is false.
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(fd.path(), link_ec);
    // A descriptor may be closed between the listing and this look at its link; such an entry is
    // skipped.
    if (!link_ec && std::ranges::find(listening, target.string()) != listening.end()) return true;
  }
  return false;
}

// The meaning of code depends on exited: an exit status if it is true, otherwise the signal
// number, as Reap fills them in.
std::string Describe(const ExitStatus& s) {
  return s.exited ? fmt::format("exit status {}", s.code)
                  : fmt::format("killed by signal {}", s.code);
}

// Standard output is drained from the start. With read_stderr false, standard error stays unread
// in a pipe shrunk to 4096 bytes, so a child that writes more than fits blocks until ReadStderr is
// called.
Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const fs::path& cwd, bool read_stderr) {
  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of any other child started meanwhile, which would hold a
  // write end open and keep ReadAll from seeing end of file. The dup2 copies made below do not
  // carry the flag, so the child keeps its own.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) Die("pipe");
  // The smallest pipe fills after a few lines.
  if (!read_stderr && ::fcntl(err[0], F_SETPIPE_SZ, 4096) < 0) Die("F_SETPIPE_SZ");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // A clean signal state: the test runner may block or ignore signals that
  // the exporter relies on.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set are ignored unless these flags name them.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since adding to it could move the strings
  // they point into.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The parent's write ends are closed just after this; while they were open the readers could
  // never reach end of file.
  const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns its error number instead of setting errno, and Die reads errno.
    errno = rc;
    Die("posix_spawn " + binary);
  }
  // The thread uses this object's mutex and string through this, so it must be joined before the
  // members go; Reap or the destructor does that. The descriptor is copied because the array ends
  // with the constructor.
  out_reader_ = std::thread([this, fd = out[0]] { ReadAll(fd, mu_, out_); });
  unread_err_ = err[0];
  if (read_stderr) ReadStderr();
}

// A child nobody waited for is killed and reaped here. The joins matter because destroying a
// std::thread that is still joinable ends the program.
Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (unread_err_ >= 0) ::close(unread_err_);
}

// Gives the number of bytes waiting in the pipe, or -1 once ReadStderr has taken the descriptor
// over.
int Process::StderrPending() const {
  int n = 0;
  if (unread_err_ < 0 || ::ioctl(unread_err_, FIONREAD, &n) != 0) return -1;
  return n;
}

// Hands the descriptor from unread_err_ to ReadAll, which closes it. Setting the member to -1
// makes a second call do nothing and keeps the destructor from closing it again.
void Process::ReadStderr() {
  if (unread_err_ < 0) return;
  const int fd = unread_err_;
  unread_err_ = -1;
  if (status_) {  // gone: what is left in the pipe is all there is
    // Read on the calling thread, because Reap has already run and would not join a new reader;
    // Stderr() is complete when this returns.
    ReadAll(fd, mu_, err_);
    return;
  }
  err_reader_ = std::thread([this, fd] { ReadAll(fd, mu_, err_); });
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

// Runs once, with the status waitpid gave. It returns only after both readers have finished, so
// the caller must not hold mu_, which they need for appending.
void Process::Reap(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.code = WTERMSIG(status);
  }
  // From here on the pid is released, and a set status_ keeps Running, Wait and the destructor
  // from waiting for it again.
  status_ = s;
  // The pipes reach their end once the child is gone.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// More than a query: if the child has ended, this call reaps it. WNOHANG makes waitpid return 0
// while the child still runs.
bool Process::Running() {
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    Reap(status);
    return false;
  }
  return true;
}

// Polls every 5 ms. A child still running at the deadline is killed, which shows in the result as
// signal 9 rather than as an error; one that ended earlier gives its stored status at once.
ExitStatus Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      Reap(status);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Set on both ways out of the loop: Running returns false only with a status stored, and the
  // timeout branch calls Reap.
  return *status_;
}

// Returns a copy, taken under the lock, of what has arrived so far; while the child runs, more may
// follow.
std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

Service::Service(const ServiceOptions& options) {
  port_ = options.port ? *options.port : FreePort();
  const fs::path config = dir_.path() / "config.yaml";
  // The optional max_age line is indented to belong to the log section, so it has to come before
  // extra_yaml, which can then start keys of its own at the left margin.
  WriteFile(config,
            fmt::format("port: {}\n"
                        "log:\n"
                        "  level: {}\n"
                        "  log_path: {}\n"
                        "  max_size: \"{}\"\n"
                        "{}"
                        "{}",
                        port_, options.level, log_path().string(), options.max_size,
                        options.max_age.empty() ? std::string()
                                                : fmt::format("  max_age: {}\n", options.max_age),
                        options.extra_yaml));
  std::vector<std::string> args{"-c", config.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  process_ =
      std::make_unique<Process>(TABLEROW_EXPORTER_BINARY, args, dir_.path(), options.read_stderr);
}

// A log file that does not exist yet reads as an empty string.
std::string Service::LogFile() const {
  std::ifstream f(log_path(), std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

// The target needs its leading slash, or it would run on into the port number.
std::string Service::Url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, target);
}

bool Service::WaitReady(std::chrono::milliseconds timeout, int status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Stops early if the exporter has exited instead of using up the timeout. Running has then
    // reaped it, so its output is ready for the failure message.
    if (!process_->Running()) return false;
    if (Get(port_, "/healthz").status == status) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// An exporter that ignores the signal is killed by Wait and reported as signal 9, so a code of 0
// means it ended by itself.
ExitStatus Service::Stop(int sig) {
  process_->Signal(sig);
  return process_->Wait();
}

Finished RunToEnd(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  TempDir dir;
  Process p(TABLEROW_EXPORTER_BINARY, args, dir.path());
  Finished f;
  // Wait comes before the two reads because it joins the readers. Since p is declared after dir,
  // it is also destroyed first, before its working folder.
  f.status = p.Wait(timeout);
  f.out = p.Stdout();
  f.err = p.Stderr();
  return f;
}

// The name must be given in lower case, as the headers are stored. An absent header and an empty
// one both give an empty string.
std::string Reply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// The program has to be a path, since posix_spawn does not search PATH. One that runs longer than
// 20 s is killed.
Finished RunProgram(const std::string& program, const std::vector<std::string>& args) {
  TempDir dir;
  Process p(program, args, dir.path());
  Finished f;
  f.status = p.Wait(20s);
  f.out = p.Stdout();
  f.err = p.Stderr();
  return f;
}

}  // namespace

Finished CurlRaw(const std::vector<std::string>& args) { return RunProgram("/usr/bin/curl", args); }

CurlResult Curl(const std::vector<std::string>& args) {
  // ParseCurlOutput needs the header block that -i adds; -sS drops the progress meter but keeps
  // error messages for raw_stderr.
  std::vector<std::string> all{"-sS", "-i"};
  all.insert(all.end(), args.begin(), args.end());
  Finished f = CurlRaw(all);
  CurlResult result;
  // Exit statuses are never negative, so -1 marks a curl that was killed by a signal, including by
  // the 20 s limit.
  result.exit_code = f.status.exited ? f.status.code : -1;
  result.reply = ParseCurlOutput(f.out);
  result.raw_stderr = f.err;
  return result;
}

std::string BcryptHash(const std::string& password) {
  const Finished f = RunProgram("/usr/bin/htpasswd", {"-nbBC", "10", "", password});
  std::string hash = f.out;
  // htpasswd prints "user:hash" and line ends after it; the line ends and a leading colon are
  // removed to leave the bare hash.
  std::erase(hash, '\n');
  if (hash.starts_with(':')) hash.erase(0, 1);
  return hash;
}

// Makes one request on a connection of its own. Any failure, from a refused connection to a
// malformed answer, gives a default Reply instead of an exception, which lets WaitReady call it
// before the server listens.
Reply Get(int port, const std::string& target,
          const std::vector<std::pair<std::string, std::string>>& headers,
          const std::string& method) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
    req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(bhttp::field::connection, "close");
    // Applied after the defaults, and set replaces a field of the same name: a caller can override
    // Host or Connection, and of a name given twice the last value stays.
    for (const auto& [name, value] : headers) req.set(name, value);
    bhttp::write(socket, req);
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // An answer to HEAD may announce a Content-Length without sending a body. Unless told before
    // the read, the parser would wait for those bytes.
    parser.skip(method == "HEAD");
    bhttp::read(socket, buffer, parser);
    return FromBeast(parser.get());
  } catch (const std::exception&) {
    return {};
  }
}

// Every thread connects first and sends only when all have got that far, so the requests arrive
// close together instead of spread out by connection setup.
std::vector<Reply> Burst(int port, const std::string& target, int count) {
  std::vector<Reply> replies(static_cast<size_t>(count));
  std::barrier ready(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)),
                     ec);
      // Comes before the check of ec on purpose: the barrier expects count arrivals, and a thread
      // that left early after a failed connect would keep the others waiting forever.
      ready.arrive_and_wait();
      if (ec) return;
      bhttp::request<bhttp::string_body> req(bhttp::verb::get, target, 11);
      req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
      req.set(bhttp::field::connection, "close");
      bhttp::write(socket, req, ec);
      if (ec) return;
      boost::beast::flat_buffer buffer;
      bhttp::response<bhttp::string_body> res;
      bhttp::read(socket, buffer, res, ec);
      // Each thread writes only its own element of a vector that never grows, so no lock is
      // needed. A failed request leaves its default Reply in place.
      if (!ec) replies[static_cast<size_t>(i)] = FromBeast(res);
    });
  }
  for (auto& t : threads) t.join();
  return replies;
}

RawClient::RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Limits each single recv, not a whole read: after 10 s without data recv fails, so ReadUntil
  // and ReadToEnd cannot hang on a silent server.
  const timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect is recorded, not thrown.
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient() { ::close(fd_); }

bool RawClient::Send(std::string_view bytes) const {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. A partly accepted send counts as failure.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

bool RawClient::Readable(std::chrono::milliseconds timeout) const {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  // Also true when the server has closed the connection, as poll reports end of file and errors as
  // events too.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Call it after Send: a connection on which nothing was sent has an empty queue as well. Only the
// IPv4 table is searched.
bool RawClient::ServerHasRead(std::chrono::milliseconds timeout) const {
  sockaddr_in ours{}, theirs{};
  socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      ::getpeername(fd_, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return false;
  }
  // The server's end of this connection, as the kernel lists it: its local
  // port is the server's, its remote port ours.
  const std::string local_port = fmt::format(":{:04X}", ntohs(theirs.sin_port));
  const std::string remote_port = fmt::format(":{:04X}", ntohs(ours.sin_port));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The table is looked at once even with a timeout of zero.
  do {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      // Our own end is listed too, with the ports swapped, so both must match. For a server on
      // 8080 and a client on 40000 the row wanted has local ":1F90" and remote ":9C40".
      if (!local.ends_with(local_port) || !remote.ends_with(remote_port)) continue;
      // "tx_queue:rx_queue" in hex; an empty receive queue means read.
      if (queues.ends_with(":00000000")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool RawClient::ReadUntil(std::string_view end) const {
  std::string all;
  char buf[1024];
  // Searches everything received so far, because the marker may be split between two reads. Bytes
  // that came after it are dropped, and a later ReadToEnd will not return them.
  while (all.find(end) == std::string::npos) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    all.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string RawClient::ReadToEnd() const {
  std::string all;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A closed connection, an error and a timeout all end the read alike, with whatever had
    // arrived by then.
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace e2e
