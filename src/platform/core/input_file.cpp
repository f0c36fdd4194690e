/*
 * Reads a small regular file into a string under a size cap, reporting failures as error values
 * that name the step and path. Opening yields an object that owns the descriptor, and the type and
 * size checks run on that descriptor, so they describe the very file that is read. The cap is
 * tested at opening and again while reading.
 */
#include "platform/core/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// What a file that is not a regular one is, for the error.
const char* Kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

std::unexpected<Error> TooLarge(std::string_view step, const std::string& path) {
  return Fail("{} {}: the file is larger than {} bytes, the most a configuration file may hold",
              step, path, kMaxFileSize);
}

}  // namespace

Result<InputFile> InputFile::Open(const std::string& path) {
  // O_NONBLOCK: opening a named pipe with no writer would wait for one.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrorCode::kIo, "open {}: {}", path, std::strerror(errno));
  // Takes ownership before the checks below, so each early return closes the descriptor.
  InputFile file(fd, path);

  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return Fail(ErrorCode::kIo, "stat {}: {}", path, std::strerror(errno));
  // A directory reads as the system reports it.
  if (S_ISDIR(status.st_mode))
    return Fail(ErrorCode::kIo, "read {}: {}", path, std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) {
    return Fail("open {}: not a regular file ({})", path, Kind(status.st_mode));
  }
  if (static_cast<size_t>(status.st_size) > kMaxFileSize) return TooLarge("open", path);
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source, so its destructor skips the close and the descriptor is closed
    // once.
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
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorCode::kIo, "read {}: {}", path_, std::strerror(errno));
    }
    if (n == 0) return content;
    // Tested before appending, so the result never exceeds the cap: exactly 1048576 bytes pass,
    // one more fails and what was read so far is discarded.
    if (content.size() + static_cast<size_t>(n) > kMaxFileSize) return TooLarge("read", path_);
    content.append(buffer, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  Result<InputFile> file = InputFile::Open(path);
  // Passes the error on unchanged, since it already names the step and path.
  if (!file) return Fail(file.error());
  return file->ReadAll();
}

}  // namespace platform
