#include "logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logger/errno_text.h"
#include "logger/path.h"
#include "platform/core/write_all.h"

namespace logger {
namespace {

class SystemClock final : public RotatorClock {
 public:
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point Wall() const override {
    return std::chrono::system_clock::now();
  }
};

std::unexpected<platform::Error> SystemError(std::string_view op, std::string_view path, int err) {
  return platform::Fail("{} {}: {}", op, path, ErrnoText(err));
}

std::unexpected<platform::Error> AlreadyClosed(std::string_view op, std::string_view path) {
  return platform::Fail("{} {}: file already closed", op, path);
}

// Deletes a file, or an empty directory of that name.
platform::Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a non-directory says ENOTDIR: then the unlink error is the real one.
  const int err = errno == ENOTDIR ? unlink_err : errno;
  return SystemError("remove", path, err);
}

platform::Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return platform::Fail("rename {} {}: {}", from, to, ErrnoText(errno));
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory and its missing parents; failures are left for the
// opening of the log file to report.
void MakeDirs(const std::string& dir) {
  if (IsDir(dir)) return;
  if (const size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    MakeDirs(dir.substr(0, slash));
  }
  ::mkdir(dir.c_str(), 0755);
}

}  // namespace

const RotatorClock& SystemRotatorClock() {
  static const RotatorClock* const clock = new SystemClock;
  return *clock;
}

FileRotator::FileRotator(std::string path, int64_t maxSize, platform::Duration maxAge,
                         const RotatorClock& clock)
    : basePath_(std::move(path)), maxSize_(maxSize), maxAge_(maxAge), clock_(clock) {}

FileRotator::~FileRotator() {
  if (current_ == Current::kOpen) ::close(fd_);
}

std::string FileRotator::getLogPath(int n) const { return fmt::format("{}.{}", basePath_, n); }

Writer::WriteResult FileRotator::Write(std::string_view bytes) {
  if (auto r = setupCurrent(); !r) return {0, r.error()};
  if (shouldRotate()) {
    if (auto r = rotate(); !r) return {0, r.error()};
  }
  // Only reachable if a held, closed file no longer says rotate (the wall
  // clock went back): never hand its old descriptor number to write().
  if (current_ != Current::kOpen) return {0, AlreadyClosed("write", basePath_).error()};

  const platform::WriteAllResult r = platform::WriteAll(fd_, bytes);
  if (r.error != 0) return {r.written, SystemError("write", basePath_, r.error).error()};
  size_ += static_cast<int64_t>(r.written);
  return {r.written, std::nullopt};
}

void FileRotator::Reopen() {
  if (current_ != Current::kOpen) return;
  ::close(fd_);
  fd_ = -1;
  current_ = Current::kNone;
}

platform::Result<void> FileRotator::Close() {
  if (current_ == Current::kNone) return {};
  return closeCurrent();
}

platform::Result<void> FileRotator::closeCurrent() {
  if (current_ == Current::kClosed) return AlreadyClosed("close", basePath_);
  const int rc = ::close(fd_);
  const int err = errno;
  // The descriptor is released whatever close() says; the file stays held.
  current_ = Current::kClosed;
  fd_ = -1;
  if (rc != 0 && err != EINTR) return SystemError("close", basePath_, err);
  return {};
}

platform::Result<void> FileRotator::createBase() {
  // Appending even to a file made here: when another tool empties it
  // (copytruncate, an operator's `truncate -s 0`), the next line goes to its
  // new end instead of the old offset behind a run of zero bytes.
  const int fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError("open", basePath_, errno);
  fd_ = fd;
  current_ = Current::kOpen;
  size_ = 0;
  start_is_wall_ = false;
  startTime_ = clock_.Monotonic();
  return {};
}

platform::Result<void> FileRotator::setupCurrent() {
  if (current_ != Current::kNone) return {};
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno == ENOENT) return createBase();
    return SystemError("stat", basePath_, errno);
  }
  const int fd = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return SystemError("open", basePath_, errno);
  fd_ = fd;
  current_ = Current::kOpen;
  size_ = static_cast<int64_t>(st.st_size);
  start_is_wall_ = true;
  start_wall_ = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return {};
}

bool FileRotator::shouldRotate() const {
  if (size_ > maxSize_) return true;
  const platform::Duration elapsed =
      start_is_wall_
          ? std::chrono::duration_cast<platform::Duration>(clock_.Wall() - start_wall_)
          : std::chrono::duration_cast<platform::Duration>(clock_.Monotonic() - startTime_);
  return elapsed > maxAge_;
}

platform::Result<void> FileRotator::rotate() {
  if (current_ == Current::kClosed) return AlreadyClosed("close", basePath_);
  if (current_ == Current::kOpen) {
    auto closed = closeCurrent();
    // The descriptor is released whatever close() said. From here on a
    // failure leaves no file: the next line opens the base file again and
    // retries the rotation, so a passing trouble loses only its own lines.
    current_ = Current::kNone;
    if (!closed) return closed;
  }
  // Highest number first, so each rename's target has just moved away.
  for (int n = keepFiles - 1; n >= 1; --n) {
    const std::string path = getLogPath(n);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    auto r = n == keepFiles - 1 ? Remove(path) : Rename(path, getLogPath(n + 1));
    if (!r) return r;
  }
  // A base file that someone else removed or moved away has nothing left to
  // keep: start a fresh one.
  if (::rename(basePath_.c_str(), getLogPath(1).c_str()) != 0 && errno != ENOENT) {
    return platform::Fail("rename {} {}: {}", basePath_, getLogPath(1), ErrnoText(errno));
  }
  return createBase();
}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize,
                                            platform::Duration maxAge) {
  return NewFileRotator(std::move(path), maxSize, maxAge, SystemRotatorClock());
}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize,
                                            platform::Duration maxAge, const RotatorClock& clock) {
  const std::string dir = DirOf(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirs(dir);
  return std::make_unique<FileRotator>(std::move(path), maxSize, maxAge, clock);
}

}  // namespace logger
