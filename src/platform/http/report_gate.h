#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace platform::http {

// Lets a repeated error be reported at most once per interval and counts the
// ones held back in between, so that a storm of errors costs one line per
// interval and still tells how many there were.
class ReportGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReportGate(Clock::duration interval) : interval_(interval) {}

  // An error at `now`. When it is to be reported, returns how many were held
  // back since the previous report; otherwise counts it and returns nothing.
  std::optional<std::uint64_t> Admit(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
      ++held_back_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_back_, 0);
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace platform::http
