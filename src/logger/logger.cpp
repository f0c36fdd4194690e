#include "logger/logger.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "logger/console_format.h"
#include "logger/errno_text.h"
#include "logger/file_format.h"
#include "logger/record.h"
#include "platform/core/queued_writer.h"
#include "platform/core/unicode.h"
#include "platform/core/write_all.h"

namespace logger {
namespace {

// Writes whole lines to a file descriptor (standard error by default).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd)
      : fd_(fd), name_(fd == STDERR_FILENO ? "/dev/stderr" : fmt::format("fd {}", fd)) {}
  int fd() const { return fd_; }

  WriteResult Write(std::string_view bytes) override {
    const platform::WriteAllResult r = platform::WriteAll(fd_, bytes);
    WriteResult result{r.written, std::nullopt};
    if (r.error != 0)
      result.error = platform::Error(fmt::format("write {}: {}", name_, ErrnoText(r.error)));
    return result;
  }

 private:
  int fd_;
  std::string name_;
};

// Reports failed writes on standard error: the first failure of a run in
// full; later ones with the same reason are only counted, and the count is
// reported when the run ends (a line gets through, or the reason changes).
class FailureReport {
 public:
  void Failed(const platform::Error& error) {
    std::lock_guard lock(mu_);
    if (failing_ && error.message() == reason_) {
      ++suppressed_;
      return;
    }
    End();
    Emit(fmt::format("Failed to write to log, {}\n", error.message()));
    failing_ = true;
    reason_ = error.message();
  }
  void Succeeded() {
    std::lock_guard lock(mu_);
    if (failing_) End();
  }

 private:
  void End() {
    if (suppressed_ > 0) {
      Emit(fmt::format("Failed to write to log, {} more lines lost: {}\n", suppressed_, reason_));
    }
    failing_ = false;
    suppressed_ = 0;
    reason_.clear();
  }
  static void Emit(std::string_view text) { (void)platform::WriteAll(STDERR_FILENO, text); }

  std::mutex mu_;
  bool failing_ = false;
  size_t suppressed_ = 0;
  std::string reason_;
};

enum class Format { kConsole, kFile };

// Only lines for the log file are queued, so the report is a file line; it
// has no caller, as no logging statement wrote it.
std::string DropReport(size_t dropped) {
  const std::string message =
      fmt::format("Dropped {} log lines while the log output was not draining", dropped);
  std::string line;
  AppendFileLine(
      line, Record{Level::kWarning, std::chrono::system_clock::now(), message, nullptr, nullptr});
  return line;
}

void Deliver(FailureReport& failures, Writer& to, std::string_view text) {
  const Writer::WriteResult result = to.Write(text);
  if (result.error) {
    failures.Failed(*result.error);
  } else {
    failures.Succeeded();
  }
}

struct State {
  State() : console(std::make_unique<FdWriter>(STDERR_FILENO)) {}

  std::mutex mu;  // formatting and queueing of every line, and every change below
  std::unique_ptr<FdWriter> console;
  // The log file writer, once Init has one, and the queue of its lines; the
  // output is the console while there is none. Shared with the queue, which
  // a stuck file may leave behind.
  std::shared_ptr<Writer> file;
  std::shared_ptr<platform::QueuedWriter> queue;
  Format format = Format::kConsole;
  bool caller = false;
  // Whether the console format writes to a terminal: decided on its first line.
  std::optional<bool> terminal;

  FailureReport failures;

  // Writers being replaced may still have lines queued: they go out first.
  void DropFile() {
    if (queue != nullptr) (void)queue->Flush(std::chrono::hours(1));
    queue.reset();
    file.reset();
  }
};

constinit std::atomic<int> g_threshold{static_cast<int>(Level::kInfo)};

bool DrainAtExit();

// Made on first use and never destroyed, so that logging works from anywhere,
// static destructors included; lines still queued when the process exits are
// written first, unless the output is stuck.
State& TheState() {
  static State* const state = [] {
    auto* s = new State;
    std::atexit([] { (void)DrainAtExit(); });
    return s;
  }();
  return *state;
}

bool IsTerminal(int fd) {
  termios attrs{};
  return fd >= 0 && ::ioctl(fd, TCGETS, &attrs) == 0;
}

// Formats one entry as the current line format says. Under s.mu.
std::string FormatLine(State& s, const Record& record) {
  std::string line;
  if (s.format == Format::kFile) {
    AppendFileLine(line, record);
  } else {
    if (!s.terminal) s.terminal = IsTerminal(s.console->fd());
    if (*s.terminal) {
      AppendConsoleColour(line, record);
    } else {
      AppendConsolePlain(line, record);
    }
  }
  return line;
}

// The queue of the log file's lines, if any; waited on outside s.mu, so that
// logging goes on meanwhile.
std::shared_ptr<platform::QueuedWriter> FileQueue() {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  return s.queue;
}

// On the way out: waits for the queued lines while the output takes them,
// but not for one that is stuck.
bool DrainAtExit() {
  const auto queue = FileQueue();
  return queue == nullptr || queue->Drain(std::chrono::seconds(5));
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

std::optional<Level> KnownLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warn") return Level::kWarning;
  return std::nullopt;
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
  std::string line = FormatLine(s, record);
  // The console is the output only before the log file takes over, while
  // nothing serves yet: its lines go out at once from here, so they keep their
  // place among the other start-up texts on standard error.
  if (s.queue == nullptr) {
    Deliver(s.failures, *s.console, line);
  } else {
    s.queue->Write(std::move(line));
  }
}

bool Flush(std::chrono::milliseconds timeout) {
  const auto queue = FileQueue();
  return queue == nullptr || queue->Flush(timeout);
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

void Init(std::unique_ptr<Writer> writer, std::string_view level) {
  const std::string name = platform::ToLower(level);
  const std::optional<Level> known = KnownLevel(name);
  State& s = TheState();
  {
    std::lock_guard lock(s.mu);
    if (writer != nullptr) {
      s.DropFile();
      s.file = std::move(writer);
      s.queue = std::make_shared<platform::QueuedWriter>(
          [file = s.file, &failures = s.failures](std::string_view text) {
            Deliver(failures, *file, text);
          },
          DropReport);
      s.caller = true;
      s.format = Format::kFile;
    }
    g_threshold.store(static_cast<int>(known.value_or(Level::kWarning)));
  }
  if (!known) {
    Warnf("unknown log level: {}, use default level: warn", name);
    Warnf("support level is [debug,info,warn]");
  }
}

void ReopenOutput() {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  // In the queue, so that it happens between the lines on the writer's own
  // thread; a queue full of lines for a stuck output has no room for it, and
  // the file stays as it is.
  if (s.queue != nullptr) (void)s.queue->Post([file = s.file] { file->Reopen(); });
}

void InitDefaultLog(int console_fd) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  s.DropFile();
  if (s.console->fd() != console_fd) s.console = std::make_unique<FdWriter>(console_fd);
  s.format = Format::kConsole;
  s.caller = false;
  s.terminal.reset();
  g_threshold.store(static_cast<int>(Level::kInfo));
}

}  // namespace logger
