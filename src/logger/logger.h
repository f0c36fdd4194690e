#pragma once

// The process logger: one leveled logger shared by every task.
//
//   logger::Infof("Server is running on {}", address);
//   logger::Errorf("SetUp error: {}", err);
//   logger::WithFields({{"method", m}, {"path", p}, {"error", err}})
//       .Log(logger::Level::Error, "Failed to encode healthz response");
//
// Formats use fmt syntax; platform::Error prints as its message and durations
// are passed through platform::FormatDuration. The caller's file and line are
// captured at the call site.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "platform/core/error.h"

namespace logger {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// A byte-stream writer the logger can write its lines to (the log file).
class Writer {
 public:
  virtual ~Writer() = default;
  struct WriteResult {
    size_t written = 0;
    std::optional<platform::Error> error;
  };
  virtual WriteResult Write(std::string_view bytes) = 0;
};

using Time = std::chrono::system_clock::time_point;
// A field value: text, date-time, boolean, integer, or an error object.
using FieldValue = std::variant<std::string, Time, bool, int64_t, platform::Error>;
using Fields = std::map<std::string, FieldValue>;

// A format text that remembers where it was written.
template <class... Args>
struct FormatAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// Whether a message at `level` passes the current threshold.
bool Enabled(Level level);

// Writes one finished message; used by the helpers below.
void Write(Level level, std::string message, const Fields* fields,
           const std::source_location& location);

template <class... Args>
void Logf(Level level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, fmt::format(f.format, std::forward<Args>(args)...), nullptr, f.location);
}
template <class... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::Error)) return;
  Write(Level::Error, fmt::format(f.format, std::forward<Args>(args)...), nullptr, f.location);
}
template <class... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::Warning)) return;
  Write(Level::Warning, fmt::format(f.format, std::forward<Args>(args)...), nullptr, f.location);
}
template <class... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::Info)) return;
  Write(Level::Info, fmt::format(f.format, std::forward<Args>(args)...), nullptr, f.location);
}
template <class... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::Debug)) return;
  Write(Level::Debug, fmt::format(f.format, std::forward<Args>(args)...), nullptr, f.location);
}
// Print logs at level info.
template <class... Args>
void Printf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::Info)) return;
  Write(Level::Info, fmt::format(f.format, std::forward<Args>(args)...), nullptr, f.location);
}

// A value of "log values": a text, or anything else (an error, a number).
using Value = std::variant<std::string_view, platform::Error, int64_t, bool>;

// Joins values as the logger does: neighbours are separated by one space only
// when neither of them is a text.
std::string JoinValues(std::initializer_list<Value> values);

// Fields (possibly none) and a call site, for logging values: one message.
class Entry {
 public:
  explicit Entry(Fields fields, std::source_location loc = std::source_location::current())
      : fields_(std::move(fields)), location_(loc) {}
  void Log(Level level, std::initializer_list<Value> values) const;
  void Error(std::initializer_list<Value> values) const { Log(Level::Error, values); }
  void Warn(std::initializer_list<Value> values) const { Log(Level::Warning, values); }
  void Info(std::initializer_list<Value> values) const { Log(Level::Info, values); }
  void Debug(std::initializer_list<Value> values) const { Log(Level::Debug, values); }

 private:
  Fields fields_;
  std::source_location location_;
};

inline Entry WithFields(Fields fields, std::source_location loc = std::source_location::current()) {
  return Entry(std::move(fields), loc);
}
// Logging values without fields: logger::At().Error({"Failed to unpack config: ", err}).
inline Entry At(std::source_location loc = std::source_location::current()) {
  return Entry({}, loc);
}

// Puts the logger in its start state: level info, standard error, the console
// format without time stamps.
void InitDefaultLog();

// With a writer: caller reporting on, the file line format, the writer as the
// output. Then sets the threshold from the level text ("debug", "info", "warn"
// in any case); any other text sets warning and logs two warning lines.
void Init(Writer* writer, std::string_view level);

// Writes the text to standard output exactly (no newline added, a failed
// write ignored) and prints the same text at level info; the log line's
// location is inside the logger.
void LogOutputText(std::string_view text);
template <class... Args>
void LogOutput(fmt::format_string<Args...> f, Args&&... args) {
  LogOutputText(fmt::format(f, std::forward<Args>(args)...));
}

// Current threshold (for tests and for callers that build costly messages).
Level Threshold();

}  // namespace logger
