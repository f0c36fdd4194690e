#pragma once

#include <string>
#include <string_view>

namespace logger {

// The shortest equivalent path by lexical rules: doubled slashes, "." and
// inner ".." removed; "." for an empty result.
std::string CleanPath(std::string_view path);

// The directory part of a path, cleaned: "/var/log" for "/var/log/x.log", "."
// for "x.log", "/" for "/x.log".
std::string DirOf(std::string_view path);

}  // namespace logger
