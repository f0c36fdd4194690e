/*
 * Wraps a read-only POSIX descriptor and drains it into a string. ReadFile opens, reads and, as
 * its local InputFile goes out of scope, closes; an fd_ of -1 marks an object that owns nothing.
 */
#include "platform/yaml/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::yaml {

Result<InputFile> InputFile::Open(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("open {}: {}", path, std::strerror(errno));
  return InputFile(fd, path);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Without the -1 left in other, both objects would close the same descriptor.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> InputFile::ReadAll() {
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    // A short read is not the end of the file, a read of 0 is: 40 KiB may arrive as 16, 16 and 8
    // KiB, followed by 0.
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read {}: {}", path_, std::strerror(errno));
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  Result<InputFile> file = InputFile::Open(path);
  if (!file) return Fail(file.error());
  return file->ReadAll();
}

}  // namespace platform::yaml
