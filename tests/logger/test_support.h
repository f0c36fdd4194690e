#pragma once

// Small helpers shared by the logger tests: a scratch directory, a pipe to
// catch console output, a writer that records lines, a time zone override.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "support/temp_dir.h"

namespace logger_test {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory, removed with everything in it at the end of the test.
using ScratchDir = support::TempDir;

// A pipe whose write end stands in for standard error; Drain() returns what
// has been written so far.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_fd() const { return fds_[1]; }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Keeps every line handed to it; fails or blocks on request; notices being
// entered by two threads at once.
class RecordingWriter final : public logger::Writer {
 public:
  WriteResult Write(std::string_view bytes) override {
    {
      std::unique_lock lock(gate_mu_);
      gate_.wait(lock, [this] { return !blocked_; });
    }
    if (inside_.exchange(true)) overlapped_ = true;
    ++calls_;
    WriteResult result;
    if (fail_) {
      result.error = *fail_;
    } else {
      lines_.emplace_back(bytes);
      result.written = bytes.size();
    }
    inside_ = false;
    return result;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  int calls() const { return calls_; }
  bool overlapped() const { return overlapped_; }
  void FailWith(std::optional<platform::Error> error) { fail_ = std::move(error); }
  // Until Unblock, every Write waits: a destination that stopped draining.
  void Block() {
    std::lock_guard lock(gate_mu_);
    blocked_ = true;
  }
  void Unblock() {
    {
      std::lock_guard lock(gate_mu_);
      blocked_ = false;
    }
    gate_.notify_all();
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_;
  bool blocked_ = false;
  std::atomic<bool> inside_{false};
  bool overlapped_ = false;
  int calls_ = 0;
  std::vector<std::string> lines_;
  std::optional<platform::Error> fail_;
};

// Sets TZ for the test's lifetime.
class TzScope {
 public:
  explicit TzScope(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A wall-clock time given in UTC.
inline logger::Time UtcTime(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         duration_cast<system_clock::duration>(nanoseconds(ns));
}

}  // namespace logger_test
