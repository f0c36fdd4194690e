#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/exposition/negotiate.h"

namespace platform::exposition {

// Compresses a whole body: gzip at zlib's default level with the gzip wrapper,
// Zstandard at level 1, the fastest regular level. Identity returns the input
// itself, not a copy.
[[nodiscard]] Result<std::string> Compress(std::string data, Encoding encoding);

}  // namespace platform::exposition
