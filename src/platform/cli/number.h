#pragma once

#include <cstdint>
#include <string_view>

#include "platform/core/error.h"

namespace platform::cli {

// Reads a decimal floating-point number ("12", "-3", "2.9", "1e3", ".5") and
// drops its fraction, so "2.9" gives 2. Hexadecimal, infinities, NaN and values
// outside the int64 range are errors that name the text.
[[nodiscard]] Result<std::int64_t> ParseInteger(std::string_view text);

}  // namespace platform::cli
