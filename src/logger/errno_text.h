#pragma once

#include <string>

namespace logger {

// The system's reason for an errno value, such as "Permission denied".
std::string ErrnoText(int err);

}  // namespace logger
