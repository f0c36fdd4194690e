/*
 * Writes the health-check JSON by hand, sending both strings through the same escaper.
 * AppendJsonString decodes one rune at a time and appends either an escape or the rune's original
 * bytes.
 */
#include "server/healthz_response.h"

#include <fmt/format.h>

#include "platform/core/quote.h"

namespace server {

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const platform::Rune r = platform::DecodeRune(s);
    const std::string_view raw = s.substr(0, static_cast<size_t>(r.length));
    // The loop ends only if the decoded length is at least 1, for invalid input too.
    s.remove_prefix(static_cast<size_t>(r.length));
    if (!r.valid) {
      out += "\\ufffd";
      continue;
    }
    // Each continue moves on to the next rune; only the default case reaches the control-character
    // test below.
    switch (r.value) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
        continue;
      default:
        break;
    }
    if (r.value < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
    } else {
      out += raw;
    }
  }
  out.push_back('"');
}

std::string EncodeHealthz(std::string_view status, std::string_view message) {
  std::string out = "{\"status\":";
  AppendJsonString(out, status);
  out += ",\"message\":";
  AppendJsonString(out, message);
  out += "}\n";
  return out;
}

}  // namespace server
