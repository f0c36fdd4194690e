#include "logger/file_format.h"

#include <charconv>
#include <string_view>

#include "logger/time_format.h"

namespace logger {
namespace {

constexpr std::string_view kExtends = "%extends%";

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Appends the raw value of a field the file line shows; false for the kinds
// it leaves out.
bool AppendRawValue(std::string& out, const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    out += *s;
  } else if (const auto* t = std::get_if<Time>(&value)) {
    AppendTimeValue(out, *t);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    AppendInt(out, *i);
  } else {
    return false;
  }
  return true;
}

void AppendCaller(std::string& out, const Caller& caller) {
  out.push_back('[');
  out += caller.file;
  out.push_back(':');
  AppendInt(out, caller.line);
  out.push_back(']');
}

// The line is defined by first-occurrence placeholder replacements on a
// template. Everything put in before the fields cannot hold a placeholder, so
// only a "%extends%" inside the file path, a key or a text value can redirect a
// later replacement; such lines take this literal route.
bool NeedsLiteralReplacement(const Record& r) {
  const auto has = [](std::string_view s) { return s.find(kExtends) != std::string_view::npos; };
  if (r.caller != nullptr && has(r.caller->file)) return true;
  if (r.fields == nullptr) return false;
  for (const auto& [key, value] : *r.fields) {
    if (has(key)) return true;
    if (const auto* s = std::get_if<std::string>(&value); s != nullptr && has(*s)) return true;
  }
  return false;
}

void AppendCallerAndFieldsLiterally(std::string& out, const Record& r) {
  std::string part;
  if (r.caller != nullptr) AppendCaller(part, *r.caller);
  part += ": ";
  part += kExtends;
  std::string item;
  static const Fields kNone;
  for (const auto& [key, value] : r.fields != nullptr ? *r.fields : kNone) {
    item.assign(key);
    item.push_back('=');
    if (!AppendRawValue(item, value)) continue;
    item.push_back(' ');
    item += kExtends;
    part.replace(part.find(kExtends), kExtends.size(), item);
  }
  part.erase(part.find(kExtends), kExtends.size());
  out += part;
}

}  // namespace

void AppendFileLine(std::string& out, const Record& r) {
  out.push_back('[');
  out += LevelUpperName(r.level);
  out += "] ";
  AppendTimestamp(out, r.time);
  out += "  ";
  if (NeedsLiteralReplacement(r)) {
    AppendCallerAndFieldsLiterally(out, r);
  } else {
    if (r.caller != nullptr) AppendCaller(out, *r.caller);
    out += ": ";
    if (r.fields != nullptr) {
      for (const auto& [key, value] : *r.fields) {
        const size_t mark = out.size();
        out += key;
        out.push_back('=');
        if (AppendRawValue(out, value)) {
          out.push_back(' ');
        } else {
          out.resize(mark);
        }
      }
    }
  }
  out.push_back(' ');
  out += r.message;
  out.push_back('\n');
}

}  // namespace logger
