#include "logger/logger.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include "logger/console_format.h"
#include "logger/errno_text.h"
#include "logger/file_format.h"
#include "logger/record.h"
#include "logger/test_hooks.h"
#include "platform/core/unicode.h"

namespace logger {
namespace {

// Writes whole lines to a file descriptor (standard error by default).
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd() const { return fd_; }

  WriteResult Write(std::string_view bytes) override {
    WriteResult result;
    while (result.written < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + result.written, bytes.size() - result.written);
      if (n < 0) {
        if (errno == EINTR) continue;
        result.error = platform::Error(fmt::format("write {}: {}", name_, ErrnoText(errno)));
        break;
      }
      result.written += static_cast<size_t>(n);
    }
    return result;
  }

 private:
  int fd_;
  std::string name_;
};

enum class Format { kConsole, kFile };

// Lines longer than this do not keep the shared buffer grown.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

struct State {
  std::mutex mu;  // every line, and every change of the fields below
  std::unique_ptr<FdWriter> console = std::make_unique<FdWriter>(STDERR_FILENO, "/dev/stderr");
  Writer* output = console.get();
  int output_fd = STDERR_FILENO;  // the descriptor behind `output`, or -1
  Format format = Format::kConsole;
  bool caller = false;
  // Whether the console format writes to a terminal: decided on its first line.
  std::optional<bool> terminal;
  std::string buffer;  // the line being formatted
};

constinit std::atomic<int> g_threshold{static_cast<int>(Level::Info)};

// Made on first use and never destroyed, so that logging works from anywhere,
// static destructors included.
State& TheState() {
  static State* const state = new State;
  return *state;
}

bool IsTerminal(int fd) {
  termios attrs{};
  return fd >= 0 && ::ioctl(fd, TCGETS, &attrs) == 0;
}

void ReportWriteFailure(const platform::Error& error) {
  const std::string text = fmt::format("Failed to write to log, {}\n", error.message());
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void AppendValueText(std::string& out, const Value& value) {
  if (const auto* s = std::get_if<std::string_view>(&value)) {
    out += *s;
  } else if (const auto* e = std::get_if<platform::Error>(&value)) {
    out += e->message();
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
  } else {
    out += std::get<bool>(value) ? "true" : "false";
  }
}

}  // namespace

bool Enabled(Level level) {
  return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed);
}

Level Threshold() { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }

void Write(Level level, std::string message, const Fields* fields,
           const std::source_location& location) {
  const Time now = std::chrono::system_clock::now();
  const Caller caller{location.file_name(), location.line()};
  const bool has_location = location.line() != 0 && !caller.file.empty();

  State& s = TheState();
  std::lock_guard lock(s.mu);
  const Record record{level, now, message, fields, s.caller && has_location ? &caller : nullptr};
  s.buffer.clear();
  if (s.format == Format::kFile) {
    AppendFileLine(s.buffer, record);
  } else {
    if (!s.terminal) s.terminal = IsTerminal(s.output_fd);
    if (*s.terminal) {
      AppendConsoleColour(s.buffer, record);
    } else {
      AppendConsolePlain(s.buffer, record);
    }
  }
  const Writer::WriteResult result = s.output->Write(s.buffer);
  if (result.error) ReportWriteFailure(*result.error);
  if (s.buffer.capacity() > kKeptBufferCapacity) std::string().swap(s.buffer);
}

std::string JoinValues(std::initializer_list<Value> values) {
  std::string out;
  const Value* previous = nullptr;
  for (const Value& value : values) {
    if (previous != nullptr && !std::holds_alternative<std::string_view>(*previous) &&
        !std::holds_alternative<std::string_view>(value)) {
      out.push_back(' ');
    }
    AppendValueText(out, value);
    previous = &value;
  }
  return out;
}

void Entry::Log(Level level, std::initializer_list<Value> values) const {
  if (!Enabled(level)) return;
  Write(level, JoinValues(values), fields_.empty() ? nullptr : &fields_, location_);
}

void Init(Writer* writer, std::string_view level) {
  if (writer != nullptr) {
    State& s = TheState();
    {
      std::lock_guard lock(s.mu);
      s.caller = true;
    }
    {
      std::lock_guard lock(s.mu);
      s.format = Format::kFile;
    }
    {
      std::lock_guard lock(s.mu);
      s.output = writer;
      s.output_fd = -1;
    }
  }

  const std::string name = platform::ToLower(level);
  if (name == "debug") {
    g_threshold.store(static_cast<int>(Level::Debug));
  } else if (name == "info") {
    g_threshold.store(static_cast<int>(Level::Info));
  } else if (name == "warn") {
    g_threshold.store(static_cast<int>(Level::Warning));
  } else {
    g_threshold.store(static_cast<int>(Level::Warning));
    Warnf("unknown log level: {}, use default level: warn", name);
    Warnf("support level is [debug,info,warn]");
  }
}

void InitDefaultLog() {
  Init(nullptr, "info");
  State& s = TheState();
  std::lock_guard lock(s.mu);
  s.format = Format::kConsole;
  s.terminal.reset();
}

void ResetForTest(int console_fd) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  g_threshold.store(static_cast<int>(Level::Info));
  if (s.console->fd() != console_fd) {
    s.console = std::make_unique<FdWriter>(
        console_fd, console_fd == STDERR_FILENO ? "/dev/stderr" : fmt::format("fd {}", console_fd));
  }
  s.output = s.console.get();
  s.output_fd = console_fd;
  s.format = Format::kConsole;
  s.caller = false;
  s.terminal.reset();
}

}  // namespace logger
