#include "logger/setup_log.h"

#include <limits>
#include <memory>
#include <vector>

#include "logger/bytes.h"
#include "logger/file_rotator.h"

namespace logger {

platform::Result<void> SetupLog(const Config& cfg) {
  const auto size = ParseBytes(cfg.MaxSize);
  if (!size) {
    Errorf("Parsing log size failed: {}", size.error());
    return std::unexpected(size.error());
  }
  // Sizes from 2^63 bytes up cannot be reached anyway; they mean "no limit".
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t limit = static_cast<int64_t>(*size > kMax ? kMax : *size);

  // The logger keeps writing to the rotator until the process ends; the list
  // is never destroyed so that lines logged during exit still have a file.
  static auto* const rotators = new std::vector<std::unique_ptr<FileRotator>>;
  rotators->push_back(NewFileRotator(cfg.LogPath, limit, cfg.MaxAge));
  Init(rotators->back().get(), cfg.Level);
  return {};
}

}  // namespace logger
