/*
 * Lays out the help listing as two columns, option forms on the left and wrapped help text on the
 * right. FormatHelp makes two passes: the first renders and measures the forms of each listed
 * option, the second prints the rows once the column width is known. Widths are counted in
 * characters while strings are padded in bytes, so the measured width travels with each row.
 * HelpWidth stands apart and supplies a width a caller can pass in.
 */
#include "platform/cli/help.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "platform/core/quote.h"

namespace platform::cli {
namespace {

constexpr int kIndent = 2;  // before the forms
constexpr int kGap = 2;     // between the forms and the help text
constexpr int kMinHelpWidth = 16;

// Columns a text takes: one per UTF-8 character.
int TextWidth(std::string_view s) {
  int width = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(DecodeRune(s).length));
    ++width;
  }
  return width;
}

// Splits a help text into lines of at most `width` columns at spaces; a word
// longer than that gets a line of its own. Line feeds in the text are kept.
std::vector<std::string> Wrap(std::string_view text, int width) {
  // The result has at least one line, even for empty text, and FormatHelp relies on that when it
  // takes the front line. Runs of spaces shrink to one.
  std::vector<std::string> lines;
  while (true) {
    const size_t end = text.find('\n');
    const std::string_view paragraph = text.substr(0, end);
    std::string line;
    int line_width = 0;
    size_t pos = 0;
    while (pos < paragraph.size()) {
      const size_t start = paragraph.find_first_not_of(' ', pos);
      if (start == std::string_view::npos) break;
      size_t stop = paragraph.find(' ', start);
      if (stop == std::string_view::npos) stop = paragraph.size();
      const std::string_view word = paragraph.substr(start, stop - start);
      const int word_width = TextWidth(word);
      // The one extra column is the joining space: at width 16, a line of 10 takes a word of 5 but
      // not one of 6. Testing for a non-empty line keeps an overlong word from leaving a blank
      // line before it.
      if (line_width > 0 && line_width + 1 + word_width > width) {
        lines.push_back(std::move(line));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        line.clear();
        line_width = 0;
      }
      if (line_width > 0) {
        line += ' ';
        ++line_width;
      }
      line += word;
      line_width += word_width;
      pos = stop;
    }
    lines.push_back(std::move(line));
    // Must come before the prefix is removed: npos + 1 is 0, which would leave the text unchanged
    // and loop forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// An explicit placeholder wins, then the default, quoted for text options so that an empty one
// still shows as "", then the name in capitals.
std::string Placeholder(const Flag& flag) {
  if (!flag.spec.placeholder.empty()) return flag.spec.placeholder;
  if (flag.spec.default_value) {
    if (flag.kind == ValueKind::kText) return fmt::format("\"{}\"", *flag.spec.default_value);
    return *flag.spec.default_value;
  }
  std::string upper = flag.spec.name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace

std::string FlagForms(const Flag& flag, bool align_long) {
  std::string forms;
  if (flag.spec.short_name != 0) {
    forms = fmt::format("-{}, ", flag.spec.short_name);
  } else if (align_long) {
    // Four spaces, as wide as "-c, ".
    forms = "    ";
  }
  forms += "--";
  forms += flag.spec.name;
  if (flag.kind != ValueKind::kBool) {
    forms += '=';
    forms += Placeholder(flag);
  }
  return forms;
}

std::string FormatHelp(std::string_view program, const std::vector<std::unique_ptr<Flag>>& flags,
                       bool with_hidden, int width) {
  struct Row {
    std::string forms;
    int forms_width;
    const std::string* help;
  };
  const auto listed = [&](const Flag& flag) { return with_hidden || !flag.spec.hidden; };
  bool any_short = false;
  // Only listed options count, so a hidden option's short form does not indent the rest.
  for (const auto& flag : flags) any_short = any_short || (listed(*flag) && flag->spec.short_name);
  std::vector<Row> rows;
  for (const auto& flag : flags) {
    if (!listed(*flag)) continue;
    std::string forms = FlagForms(*flag, any_short);
    const int forms_width = TextWidth(forms);
    rows.push_back({std::move(forms), forms_width, &flag->spec.help});
  }

  // The forms column is as wide as its widest entry up to a limit; longer
  // entries put their help text on the next line instead.
  const int limit = std::max(8, width * 3 / 8);
  // At width 80 the limit is 30. If the widest form within it takes 24 columns, help starts at 2 +
  // 24 + 2 = 28 and has 52 columns. If no form fits the limit, the column stays 0.
  int column = 0;
  for (const Row& row : rows) {
    if (row.forms_width <= limit) column = std::max(column, row.forms_width);
  }
  const int help_start = kIndent + column + kGap;
  // On a narrow terminal the minimum wins, and lines may then run past the requested width.
  const int help_width = std::max(kMinHelpWidth, width - help_start);
  const std::string pad(static_cast<size_t>(help_start), ' ');

  std::string out = fmt::format("usage: {} [<flags>]\n\nFlags:\n", program);
  for (const Row& row : rows) {
    out.append(static_cast<size_t>(kIndent), ' ');
    out += row.forms;
    if (row.help->empty()) {
      out += '\n';
      continue;
    }
    const std::vector<std::string> lines = Wrap(*row.help, help_width);
    size_t first = 0;
    // True exactly for forms within the limit, since the column is the widest of those. Longer
    // ones leave first at 0, so their whole help text goes below.
    if (row.forms_width <= column) {
      out.append(static_cast<size_t>(column - row.forms_width + kGap), ' ');
      out += lines.front();
      first = 1;
    }
    out += '\n';
    for (size_t i = first; i < lines.size(); ++i) {
      // Blank lines get no padding, which avoids trailing spaces.
      if (!lines[i].empty()) out += pad + lines[i];
      out += '\n';
    }
  }
  return out;
}

int HelpWidth() {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    const std::string_view text(columns);
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole value must be a positive number; "80x", "0" or an empty string falls through to
    // the terminal.
    if (ec == std::errc() && ptr == text.data() + text.size() && value > 0) return value;
  }
  winsize size{};
  // A terminal may report zero columns when its size is not known, hence the second test.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace platform::cli
