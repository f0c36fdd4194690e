#pragma once

// Reading a small file whole (settings, passwords, certificates and keys), safely: opening never
// blocks (a named pipe or a device at the path is refused, not waited on), only a regular file is
// read, and at most kMaxFileSize bytes of it. Errors name the step and the path the way the system
// reports them: "open /etc/x.yaml: No such file or directory", "read /etc: Is a directory", "open
// /dev/zero: not a regular file (a character device)".

#include <cstddef>
#include <string>

#include "platform/core/error.h"

namespace platform {

// The largest configuration file read: far above any real one, far below
// what would cost noticeable time or memory to read and decode.
inline constexpr size_t kMaxFileSize = 1024 * 1024;

// A regular file open for reading; closed when the object goes.
class InputFile {
 public:
  // Fails for anything but a regular file of at most kMaxFileSize bytes.
  [[nodiscard]] static Result<InputFile> Open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads from the current position to the end of the file; fails once more
  // than kMaxFileSize bytes were read (a file that grew after Open).
  [[nodiscard]] Result<std::string> ReadAll();

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Opens and reads the whole file.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace platform
