#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/flag.h"

namespace platform::cli {

// A roff manual page (section 1) listing the options that are not hidden.
std::string FormatManPage(std::string_view program,
                          const std::vector<std::unique_ptr<Flag>>& flags);

}  // namespace platform::cli
