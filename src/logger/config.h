#pragma once

#include <string>

#include "platform/core/duration.h"

namespace logger {

// Logging settings, under the key "log" of the configuration file.
struct Config {
  std::string Level;            // "level": threshold once the log stage has run
  std::string LogPath;          // "log_path": the base log file
  std::string MaxSize;          // "max_size": human-readable byte size that triggers rotation
  platform::Duration MaxAge{};  // "max_age": age that triggers rotation

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace logger
