#pragma once

#include <string>

#include "platform/core/error.h"

namespace exporter {

// Builds the server, starts it, waits for the exit signal and stops it.
// Returns the serving error, if any.
[[nodiscard]] platform::Result<void> Run(std::string name, std::string version);

}  // namespace exporter
