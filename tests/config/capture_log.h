#pragma once

// Catches what the process logger writes in its start state (console format)
// through a pipe standing in for standard error, for tests of code that logs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logger/logger.h"
#include "support/lines.h"

namespace config_test {

class CaptureLog {
 public:
  // `level`: the threshold while capturing ("debug" shows every line).
  explicit CaptureLog(const char* level = "info") {
    if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    logger::InitDefaultLog(fds_[1]);
    logger::Init(nullptr, level);
  }
  ~CaptureLog() {
    logger::InitDefaultLog();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  // The lines written since the last call, without their line feeds.
  std::vector<std::string> Lines() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return support::Lines(out);
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace config_test
