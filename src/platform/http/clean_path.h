#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The canonical form of a URL path: a leading '/', no empty, "." or ".."
// segments (".." above the root stays at the root), and a trailing slash kept
// when the path had one.
std::string CleanPath(std::string_view path);

}  // namespace platform::http
