#pragma once

#include "platform/core/error.h"

namespace platform::mysql {

// Raises the soft limit of open files to the hard limit: a scrape holds one
// socket per table counted at once.
[[nodiscard]] Result<void> RaiseOpenFileLimit();

}  // namespace platform::mysql
