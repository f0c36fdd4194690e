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

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

// "YYYY/MM/DD HH:MM:SS message\n" for `now` in local time; the line feed is
// added only when `message` does not end in one.
std::string FormatStdLogLine(std::chrono::system_clock::time_point now, std::string_view message);

// Writes one line to standard error in a single write, so lines of concurrent
// tasks never interleave.
void StdLog(std::string_view message);

template <class... Args>
void StdLogf(fmt::format_string<Args...> format, Args&&... args) {
  StdLog(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `text` to standard output as it is, unbuffered.
void WriteStdout(std::string_view text);

// Waits until everything logged or written so far is out, or until the
// timeout; true when nothing is left. Also done at exit.
bool FlushStdStreams(std::chrono::milliseconds timeout);

}  // namespace metrics
