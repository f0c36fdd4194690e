/*
 * Checks names byte by byte and joins name parts, with its own ASCII tests so that the C locale
 * has no say.
 */
#include "platform/exposition/names.h"

namespace platform::exposition {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit may not come first: "a1" passes, "1a" does not.
    const bool ok = IsAsciiLetter(c) || c == '_' || c == ':' || (i > 0 && IsAsciiDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Unlike metric names, label names take no colon.
    const bool ok = IsAsciiLetter(c) || c == '_' || (i > 0 && IsAsciiDigit(c));
    if (!ok) return false;
  }
  return true;
}

std::string BuildFQName(std::string_view namespace_, std::string_view subsystem,
                        std::string_view name) {
  std::string out;
  for (const std::string_view part : {namespace_, subsystem, name}) {
    if (part.empty()) continue;
    // Testing `out` rather than the position avoids a leading "_" when the first parts are empty.
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

}  // namespace platform::exposition
