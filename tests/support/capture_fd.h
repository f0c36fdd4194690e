#pragma once

// Redirects a file descriptor (standard output or standard error) to a
// temporary file while it lives, so tests see exactly what was written there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace support {

class CaptureFd {
 public:
  // `flush`, when given, lets writers of their own threads (the standard
  // logger's) finish before the descriptor is put back; true when they did.
  explicit CaptureFd(int fd, std::function<bool()> flush = {}) : fd_(fd), flush_(std::move(flush)) {
    std::string path =
        (std::filesystem::temp_directory_path() / "tablerow-capture-XXXXXX").string();
    file_ = ::mkstemp(path.data());
    EXPECT_GE(file_, 0);
    ::unlink(path.c_str());
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~CaptureFd() { Restore(); }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Puts the descriptor back and returns everything written meanwhile.
  std::string Take() {
    Restore();
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    if (flush_) {
      EXPECT_TRUE(flush_());
    }
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  std::function<bool()> flush_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace support
