/*
 * Normalizes a URL path by splitting it at slashes into a stack of segments and joining what
 * remains.
 */
#include "platform/http/clean_path.h"

#include <vector>

namespace platform::http {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const auto segment = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Drops the parent segment: "/a/../b" gives "/b", and "/../b" also gives "/b" because there
      // is nothing to pop.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }

  std::string out;
  out.reserve(path.size() + 1);
  for (auto segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty() || (!path.empty() && path.back() == '/')) out.push_back('/');
  return out;
}

}  // namespace platform::http
