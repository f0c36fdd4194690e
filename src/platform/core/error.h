#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

namespace platform {

// What kind of failure an error is, for callers that act on the kind rather
// than report the text.
enum class ErrorCode {
  kUnknown,       // nothing more is known than the message
  kClosed,        // the thing worked on was closed or shut down meanwhile
  kTimedOut,      // a deadline passed
  kRefused,       // the peer or the system said no
  kBusy,          // the peer is at a limit of its own (its connections): later may do
  kInvalidInput,  // a setting, a name or a request is not valid
  kIo,            // reading or writing failed
};

// An error value: one message, built as "lower-case context: cause", and its
// kind.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }

  // Wraps this error under a context, as "context: message"; the kind stays.
  Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_), code_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kUnknown;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("bad thing: {}", x);`
template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
// A failure of a known kind: `return Fail(ErrorCode::kTimedOut, "after {}", d);`
template <class... Args>
std::unexpected<Error> Fail(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...), code));
}

}  // namespace platform

// An error prints as its message, wherever it is formatted.
template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const platform::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
