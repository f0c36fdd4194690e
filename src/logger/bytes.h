#pragma once

// Human-readable byte sizes: "10MB", "10 MiB", "1,024KB", "1.5k", "0.5".

#include <cstdint>
#include <string_view>

#include "platform/core/error.h"

namespace logger {

// Parses a number (digits, at most one point, commas ignored) followed by an
// optional unit in any case: b, k/kb ... e/eb (powers of 1000) or ki/kib ...
// ei/eib (powers of 1024), with white space around the unit allowed. The
// product is cut to a whole number of bytes; 2^64 or more is an error.
[[nodiscard]] platform::Result<uint64_t> ParseBytes(std::string_view text);

}  // namespace logger
