#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace platform {

// An error value: one message, built as "lower-case context: cause".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // Wraps this error under a context, as "context: message".
  Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("bad thing: {}", x);`
template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace platform

// An error prints as its message, wherever it is formatted.
template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const platform::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
