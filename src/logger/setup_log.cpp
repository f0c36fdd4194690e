#include "logger/setup_log.h"

#include <limits>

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

  Init(NewFileRotator(cfg.LogPath, limit, cfg.MaxAge), cfg.Level);
  return {};
}

}  // namespace logger
