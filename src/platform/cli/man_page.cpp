/*
 * Builds the manual page as roff source: a fixed header, then one tagged paragraph per visible
 * option, with its forms taken from FlagForms. Program name, forms and help text all pass through
 * Escape before they are joined with the roff requests.
 */
#include "platform/cli/man_page.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/cli/help.h"

namespace platform::cli {
namespace {

// Text made safe for roff: backslashes and hyphens escaped, and a line that
// would begin with a control character ("." or "'") guarded by "\&".
std::string Escape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// Runs before Escape, not after, because capitals would alter the escape sequence "\e".
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string FormatManPage(std::string_view program,
                          const std::vector<std::unique_ptr<Flag>>& flags) {
  const std::string name = Escape(program);
  std::string out = fmt::format(
      ".TH \"{}\" \"1\"\n"
      ".SH \"NAME\"\n"
      "{}\n"
      ".SH \"SYNOPSIS\"\n"
      ".B {}\n"
      "[<flags>]\n"
      ".SH \"OPTIONS\"\n",
      Escape(Upper(program)), name, name);
  for (const auto& flag : flags) {
    if (flag->spec.hidden) continue;
    // The line after .TP is the tag and what follows is its body, so the forms need a line of
    // their own. No alignment is asked for, as there is no shared column here.
    out += fmt::format(".TP\n\\fB{}\\fR\n", Escape(FlagForms(*flag, false)));
    if (!flag->spec.help.empty()) out += Escape(flag->spec.help) + "\n";
  }
  return out;
}

}  // namespace platform::cli
