#pragma once

#include <string>

#include "platform/core/error.h"

namespace app {

// Builds the server from the process's arguments, starts it, waits for the
// exit signal and stops it. Returns the serving error, if any.
[[nodiscard]] platform::Result<void> Run(std::string name, std::string version, int argc,
                                         const char* const* argv);

}  // namespace app
