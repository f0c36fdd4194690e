#pragma once

#include "logger/config.h"
#include "platform/core/error.h"

namespace logger {

// The log stage: parses MaxSize, makes the process-lifetime log file writer
// and switches the process logger to it at the configured level. Fails only
// when MaxSize cannot be parsed (after logging why at level error).
[[nodiscard]] platform::Result<void> SetupLog(const Config& cfg);

}  // namespace logger
