#pragma once

// The process logger: one leveled logger shared by every task.
//
//   logger::Infof("Server is running on {}", address);
//   logger::Errorf("SetUp error: {}", err);
//   logger::WithFields({{"method", m}, {"path", p}, {"error", err}})
//       .Log(logger::Level::kError, "Failed to encode healthz response");
//
// Formats use fmt syntax; platform::Error prints as its message and durations
// are passed through platform::FormatDuration. The caller's file and line are
// captured at the call site.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/core/error.h"

namespace logger {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// A byte-stream writer the logger can write its lines to (the log file).
class Writer {
 public:
  virtual ~Writer() = default;
  struct WriteResult {
    size_t written = 0;
    std::optional<platform::Error> error;
  };
  virtual WriteResult Write(std::string_view bytes) = 0;
  // Lets go of the file written to, so that the next line opens its path
  // again (after an outside tool has moved the file away). Nothing for
  // writers without a path.
  virtual void Reopen() {}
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
  Logf<Args...>(Level::kError, f, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kWarning, f, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kInfo, f, std::forward<Args>(args)...);
}
template <class... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kDebug, f, std::forward<Args>(args)...);
}
// Print logs at level info.
template <class... Args>
void Printf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kInfo, f, std::forward<Args>(args)...);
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
  void Error(std::initializer_list<Value> values) const { Log(Level::kError, values); }
  void Warn(std::initializer_list<Value> values) const { Log(Level::kWarning, values); }
  void Info(std::initializer_list<Value> values) const { Log(Level::kInfo, values); }
  void Debug(std::initializer_list<Value> values) const { Log(Level::kDebug, values); }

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

// Puts the logger in its start state: level info, the console format without
// time stamps on `console_fd` (standard error unless given; its terminal
// decision still to be made), caller reporting off, no log file writer.
void InitDefaultLog(int console_fd = 2);

// With a writer: caller reporting on, the file line format, the writer as the
// output, which the logger keeps for the rest of the process. Then sets the
// threshold from the level text ("debug", "info", "warn" in any case); any
// other text sets warning and logs two warning lines.
void Init(std::unique_ptr<Writer> writer, std::string_view level);

// Once Init has a writer, lines are written by a thread of the logger's own,
// at once and in order, so that an output that stops draining (a stuck disk)
// never holds up the code that logs. While it is stuck, lines beyond a
// bounded queue are dropped and counted; the count goes out as a warning line
// in front of the next line that fits. A failed write is reported on standard
// error once per run of failures with the same reason, with the count of the
// further lines lost when the run ends. Console lines (only before the log
// file takes over) are written directly.
//
// Flush waits until every line logged so far has been handed to the output,
// or until the timeout; true when nothing is left. The process calls it on
// its way out (the logger also does so at exit), so a clean stop loses no line.
bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(1));

// Has the log file writer, if any, open its path again before the next line
// (SIGHUP after an outside rotation tool moved the file away). Lines logged
// before the call still go to the old file; those after it, to the new one.
void ReopenOutput();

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
