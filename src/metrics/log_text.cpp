/*
 * Decodes text rune by rune to find what a log line must not carry, and has platform::Quote escape
 * it. Text without such runes comes back unchanged.
 */
#include "metrics/log_text.h"

#include "platform/core/quote.h"

namespace metrics {

namespace {

bool isControl(const platform::Rune& r) {
  return !r.valid || r.value < 0x20 || (r.value >= 0x7F && r.value <= 0x9F) || r.value == 0x2028 ||
         r.value == 0x2029;
}

}  // namespace

bool HoldsControls(std::string_view text) {
  while (!text.empty()) {
    const platform::Rune r = platform::DecodeRune(text);
    if (isControl(r)) return true;
    // The length must be at least 1, for an invalid rune too, or the loop would not end.
    text.remove_prefix(static_cast<size_t>(r.length));
  }
  return false;
}

std::string LoggedName(std::string_view table) {
  return HoldsControls(table) ? platform::Quote(table) : std::string(table);
}

std::string EscapeControls(std::string_view text) {
  if (!HoldsControls(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const platform::Rune r = platform::DecodeRune(text);
    const std::string_view raw = text.substr(0, static_cast<size_t>(r.length));
    text.remove_prefix(static_cast<size_t>(r.length));
    if (!isControl(r)) {
      out += raw;
      continue;
    }
    const std::string quoted = platform::Quote(raw);
    // Leaves out the quotes that Quote puts around the rune: of a 4-character result, the 2 from
    // index 1 are kept.
    out.append(quoted, 1, quoted.size() - 2);
  }
  return out;
}

}  // namespace metrics
