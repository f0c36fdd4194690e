#pragma once

// One log entry as the line formats see it, and the level tables they share.

#include <cstdint>
#include <string_view>

#include "logger/logger.h"

namespace logger {

// The source location of the logging statement, when caller reporting is on.
struct Caller {
  std::string_view file;
  uint_least32_t line = 0;
};

struct Record {
  Level level = Level::kInfo;
  Time time;
  std::string_view message;
  const Fields* fields = nullptr;  // null when the message has none
  const Caller* caller = nullptr;  // null when there is no caller
};

// "info", "warning", ...; "unknown" outside the scale.
std::string_view LevelName(Level level);
// "INFO", "WARNING", ...; "UNKNOWN" outside the scale.
std::string_view LevelUpperName(Level level);
// The first four letters of the upper-case name: "INFO", "WARN", "ERRO".
std::string_view LevelTag(Level level);
// The terminal colour code of the level: 31 red, 33 yellow, 36 cyan, 37 grey.
int LevelColour(Level level);

}  // namespace logger
