#pragma once

// Reading a configuration file whole. Errors name the step and the path the
// way the system reports them: "open /etc/x.yaml: No such file or directory",
// "read /etc: Is a directory".

#include <string>

#include "platform/core/error.h"

namespace platform::yaml {

// A file open for reading; closed when the object goes.
class InputFile {
 public:
  [[nodiscard]] static Result<InputFile> Open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads from the current position to the end of the file.
  [[nodiscard]] Result<std::string> ReadAll();

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Opens and reads the whole file.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace platform::yaml
