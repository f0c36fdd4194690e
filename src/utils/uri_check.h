#pragma once

#include <string_view>

#include "platform/core/error.h"

namespace utils {

// Accepts an absolute http or https URI (scheme in any case). Anything else is
// refused: "invalid URI format: ..." when the text is neither an absolute URI
// nor an absolute path, "unsupported scheme: <scheme>" otherwise (the scheme
// lower-cased, empty for a bare path).
[[nodiscard]] platform::Result<void> ValidateURI(std::string_view uri);

}  // namespace utils
