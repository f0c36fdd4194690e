#pragma once

#include <string>
#include <vector>

#include "platform/core/error.h"

namespace platform::cli {

// Replaces every "@file" argument before a "--" by the lines of that file, one
// argument per line; lines beginning with "#" are skipped. Lines read from a
// file are not expanded again.
[[nodiscard]] Result<std::vector<std::string>> ExpandArgsFiles(
    const std::vector<std::string>& args);

}  // namespace platform::cli
