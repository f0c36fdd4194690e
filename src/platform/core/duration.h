#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform {

using Duration = std::chrono::nanoseconds;

// Parses a duration such as "300ms", "-1.5h" or "2h45m": decimal numbers, each
// with an optional fraction and a unit (ns, us, µs, ms, s, m, h), optionally
// signed; "0" alone needs no unit.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view text);

// Formats a duration in hours, minutes and seconds: "1s", "1m30s", "168h0m0s",
// "1.5ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace platform
