#include "metrics/std_logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace metrics {

namespace {

// Writes all of `bytes` to `fd`, resuming after partial writes and signals.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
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
  const std::string line = FormatStdLogLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(OutputMutex());
  WriteAll(STDERR_FILENO, line);
}

void WriteStdout(std::string_view text) {
  std::lock_guard lock(OutputMutex());
  WriteAll(STDOUT_FILENO, text);
}

}  // namespace metrics
