/*
 * Turns a Record into one line of console text, appended to the caller's string, either as plain
 * key=value pairs or as a coloured tag, padded message and fields. Both forms first reduce a field
 * to text and then put it through the same quoting step, so they show values alike.
 */
#include "logger/console_format.h"

#include <fmt/format.h>

#include "logger/time_format.h"
#include "platform/core/quote.h"

namespace logger {
namespace {

constexpr size_t kMessageWidth = 44;

bool IsBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// A field value in its text form (an error as its message).
std::string ValueText(const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* e = std::get_if<platform::Error>(&value)) return e->message();
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&value)) return fmt::format("{}", *i);
  std::string out;
  // Time is the only alternative left once the four checks above have failed.
  AppendTimeValue(out, std::get<Time>(value));
  return out;
}

void AppendColourStart(std::string& out, int colour) {
  out += "\x1b[";
  fmt::format_to(std::back_inserter(out), "{}", colour);
  out.push_back('m');
}

// Counts characters as code points; each byte that is not valid UTF-8 counts
// as one.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // The loop ends only if each decoded length is at least 1, invalid bytes included.
    s.remove_prefix(static_cast<size_t>(platform::DecodeRune(s).length));
    ++n;
  }
  return n;
}

}  // namespace

void AppendConsoleValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    // A single character outside the bare set, such as a space, quotes the whole value.
    if (!IsBare(c)) {
      out += platform::Quote(value);
      return;
    }
  }
  out += value;
}

void AppendConsolePlain(std::string& out, const Record& r) {
  out += "level=";
  AppendConsoleValue(out, LevelName(r.level));
  if (!r.message.empty()) {
    out += " msg=";
    AppendConsoleValue(out, r.message);
  }
  if (r.fields != nullptr) {
    for (const auto& [key, value] : *r.fields) {
      out.push_back(' ');
      out += key;
      out.push_back('=');
      AppendConsoleValue(out, ValueText(value));
    }
  }
  out.push_back('\n');
}

void AppendConsoleColour(std::string& out, const Record& r) {
  const int colour = LevelColour(r.level);
  AppendColourStart(out, colour);
  out += LevelTag(r.level);
  out += "\x1b[0m ";
  std::string_view message = r.message;
  // A line feed kept here would push the padding and fields onto the next line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  out += message;
  // A 17-character message gets 27 spaces, so fields line up across entries; one of 44 or more
  // gets none and is never cut.
  for (size_t n = CharCount(message); n < kMessageWidth; ++n) out.push_back(' ');
  out.push_back(' ');
  if (r.fields != nullptr) {
    for (const auto& [key, value] : *r.fields) {
      out.push_back(' ');
      AppendColourStart(out, colour);
      out += key;
      out += "\x1b[0m=";
      AppendConsoleValue(out, ValueText(value));
    }
  }
  out.push_back('\n');
}

}  // namespace logger
