/*
 * Looks up a level's names and terminal colour in one table, with a fallback entry for unlisted
 * numbers.
 */
#include <array>

#include "logger/record.h"

namespace logger {
namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view upper;
  int colour;
};

// Rows must stay in Level order, Panic = 0 to Trace = 6, since the number is the index.
constexpr std::array<LevelInfo, 7> kLevels{{
    {"panic", "PANIC", 31},
    {"fatal", "FATAL", 31},
    {"error", "ERROR", 31},
    {"warning", "WARNING", 33},
    {"info", "INFO", 36},
    {"debug", "DEBUG", 37},
    {"trace", "TRACE", 37},
}};
constexpr LevelInfo kUnknown{"unknown", "UNKNOWN", 36};

const LevelInfo& Info(Level level) {
  // A negative level becomes a huge unsigned index, so one comparison covers both ends.
  const auto n = static_cast<size_t>(level);
  return n < kLevels.size() ? kLevels[n] : kUnknown;
}

}  // namespace

std::string_view LevelName(Level level) { return Info(level).name; }
std::string_view LevelUpperName(Level level) { return Info(level).upper; }
std::string_view LevelTag(Level level) { return Info(level).upper.substr(0, 4); }
int LevelColour(Level level) { return Info(level).colour; }

}  // namespace logger
