#pragma once

// The log file writer: appends lines to one base file and rotates it by size
// and by age, keeping up to four older files beside it as PATH.1 (newest) to
// PATH.4 (oldest). It has no lock of its own: the process logger calls Write
// from its writer thread, one line at a time.
//
// The file is always written in append mode, so lines land at its end even
// after another tool has emptied it. A rotation whose rename finds the base
// file gone starts a fresh base file; any other failed rotation loses that
// line and leaves no file open, so the next line opens the base file again and
// retries.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"

namespace logger {

// Files in a set, the base file included. Numbers from keepFiles on are never
// created, touched or deleted.
inline constexpr int keepFiles = 5;

// The clocks the rotator reads; tests put in their own.
class RotatorClock {
 public:
  virtual ~RotatorClock() = default;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
  virtual std::chrono::system_clock::time_point Wall() const = 0;
};
const RotatorClock& SystemRotatorClock();

class FileRotator final : public Writer {
 public:
  FileRotator(std::string path, int64_t maxSize, platform::Duration maxAge,
              const RotatorClock& clock);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Opens the base file on the first line, rotates first when the file is
  // over maxSize or older than maxAge, then writes the bytes with one write.
  WriteResult Write(std::string_view bytes) override;

  // Closes the current open file, if any, without holding it: the next line
  // opens the base path again, appending to a file found there or creating
  // one, as at the first line.
  void Reopen() override;

  // Closes the current file, if any; the file stays held, so a second Close
  // (or a later rotation) fails with "file already closed".
  [[nodiscard]] platform::Result<void> Close();

  // PATH.n
  std::string getLogPath(int n) const;

 private:
  enum class Current { kNone, kOpen, kClosed };

  [[nodiscard]] platform::Result<void> setupCurrent();
  bool shouldRotate() const;
  [[nodiscard]] platform::Result<void> rotate();
  // Creates (or empties) the base file and makes it current, started now.
  [[nodiscard]] platform::Result<void> createBase();
  [[nodiscard]] platform::Result<void> closeCurrent();

  std::string basePath_;
  int64_t maxSize_;
  platform::Duration maxAge_;
  Current current_ = Current::kNone;
  int fd_ = -1;  // valid only while current_ is kOpen
  int64_t size_ = 0;
  // A file created here ages on the monotonic clock; a file found at start
  // ages by the wall clock since its last modification.
  bool start_is_wall_ = false;
  std::chrono::steady_clock::time_point startTime_{};
  std::chrono::system_clock::time_point start_wall_{};
  const RotatorClock& clock_;
};

// Makes a rotator for the base file at `path`; creates the file's directory
// (with parents, 0755) when it does not exist. Opens no file.
std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize,
                                            platform::Duration maxAge);
std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize,
                                            platform::Duration maxAge, const RotatorClock& clock);

}  // namespace logger
