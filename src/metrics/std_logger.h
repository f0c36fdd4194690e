#pragma once

// The plain standard logger of the row-count collector: one line per message
// on standard error, local date and time first, no level. Its lines bypass the
// process logger and never reach the log file.
//
// Lines and standard-output texts are written by a thread per stream, at once
// and in order, so a stream nobody drains never holds up a scrape; while it
// is stuck, what does not fit a bounded queue is dropped, and the count is
// written in front of the next line that fits ("Dropped 12 log lines while
// standard error was not draining").

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {
class QueuedWriter;
}

namespace metrics {

// "YYYY/MM/DD HH:MM:SS message\n" for `now` in local time; the line feed is
// added only when `message` does not end in one.
std::string FormatStdLogLine(std::chrono::system_clock::time_point now, std::string_view message);

// The standard logger with the collector's texts on standard output. Going,
// it waits for what is queued while the streams take it, not once one is
// stuck.
class StdLogger {
 public:
  explicit StdLogger(int err_fd = STDERR_FILENO, int out_fd = STDOUT_FILENO);
  ~StdLogger();
  StdLogger(const StdLogger&) = delete;
  StdLogger& operator=(const StdLogger&) = delete;

  // Writes one line to standard error in a single write, so lines of
  // concurrent tasks never interleave.
  void Log(std::string_view message);

  template <class... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes `text` to standard output as it is, unbuffered.
  void WriteStdout(std::string_view text);

  // Waits until everything logged or written so far is out, or until the
  // timeout; true when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);
  // Flush without holding a thread while it waits.
  boost::asio::awaitable<bool> FlushAsync(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<platform::QueuedWriter> err_;
  std::unique_ptr<platform::QueuedWriter> out_;
};

}  // namespace metrics
