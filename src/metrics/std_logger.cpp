#include "metrics/std_logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>

#include "platform/core/background_queue.h"
#include "platform/core/write_all.h"

namespace metrics {

namespace {

// A standard stream written from a thread of its own, so that a stream nobody
// drains (a pipe whose reader has stopped) never holds up a scrape. While it
// is stuck, texts beyond a bounded queue are dropped and counted; the count
// goes out in front of the next text that fits.
class QueuedStream {
 public:
  using Report = std::function<std::string(size_t dropped)>;
  QueuedStream(int fd, Report report) : fd_(fd), report_(std::move(report)) {}

  void Write(std::string text) {
    std::lock_guard lock(mu_);
    if (dropped_ > 0) text.insert(0, report_(dropped_));
    if (queue_.TryPush(std::move(text))) {
      dropped_ = 0;
    } else {
      ++dropped_;
    }
  }

  bool Flush(std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mu_);
      if (dropped_ > 0 && queue_.TryPush(report_(dropped_))) dropped_ = 0;
    }
    return queue_.Flush(timeout);
  }

  // On the way out: waits while the stream takes texts, not once it is stuck.
  void DrainAtExit() {
    {
      std::lock_guard lock(mu_);
      if (dropped_ > 0 && queue_.TryPush(report_(dropped_))) dropped_ = 0;
    }
    (void)queue_.Drain(std::chrono::seconds(5));
  }

 private:
  const int fd_;
  const Report report_;
  std::mutex mu_;  // order of the texts, and the count
  size_t dropped_ = 0;
  // Nowhere is left to report a failed write to.
  platform::BackgroundQueue<std::string> queue_{
      [this](std::string& text) { (void)platform::WriteAll(fd_, text); }};
};

// Both are made on first use and never destroyed, so that texts queued when
// the process exits are still written.
QueuedStream& Stderr() {
  static QueuedStream* const stream = [] {
    auto* made = new QueuedStream(STDERR_FILENO, [](size_t dropped) {
      return FormatStdLogLine(
          std::chrono::system_clock::now(),
          fmt::format("Dropped {} log lines while standard error was not draining", dropped));
    });
    std::atexit([] { Stderr().DrainAtExit(); });
    return made;
  }();
  return *stream;
}

QueuedStream& Stdout() {
  static QueuedStream* const stream = [] {
    auto* made = new QueuedStream(STDOUT_FILENO, [](size_t dropped) {
      return fmt::format("Dropped {} texts while standard output was not draining\n", dropped);
    });
    std::atexit([] { Stdout().DrainAtExit(); });
    return made;
  }();
  return *stream;
}

}  // namespace

std::string FormatStdLogLine(std::chrono::system_clock::time_point now, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void StdLog(std::string_view message) {
  Stderr().Write(FormatStdLogLine(std::chrono::system_clock::now(), message));
}

void WriteStdout(std::string_view text) { Stdout().Write(std::string(text)); }

bool FlushStdStreams(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool err = Stderr().Flush(timeout);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return Stdout().Flush(std::max(left, std::chrono::milliseconds(0))) && err;
}

}  // namespace metrics
