/*
 * Helpers for reading a request: header lookup, the version in a raw request line, and the split
 * of a target into path and query. They work on text already received and do no I/O. Malformed
 * input is reported through the return value, as an empty optional or a failed Result.
 */
#include "platform/http/request.h"

namespace platform::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; '+' stays as it is, since this is a path, not a form.
Result<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must lie inside the input, so "%4" at the end fails, while "%41" gives 4 * 16 +
    // 1 = 65, the letter A.
    const int hi = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
    const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail("invalid URL escape \"{}\"", raw.substr(i, 3));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view{} : std::string_view(it->value());
}

std::string Request::HeaderList(std::string_view name) const {
  std::string joined;
  for (auto [it, end] = headers.equal_range(name); it != end; ++it) {
    const std::string_view value = it->value();
    if (value.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

std::optional<unsigned> RequestLineVersion(std::string_view raw) {
  const std::string_view line = raw.substr(0, raw.find("\r\n"));
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  // Requires exactly two spaces with text before the first and between them: the search after the
  // first space has to land on the last one.
  if (first_space == std::string_view::npos || first_space == 0 || last_space <= first_space + 1 ||
      line.find(' ', first_space + 1) != last_space) {
    return std::nullopt;  // not method, target and version, each without spaces
  }
  const std::string_view version = line.substr(last_space + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7])) {
    return std::nullopt;
  }
  // "HTTP/1.1" gives 1 * 10 + 1 = 11.
  return static_cast<unsigned>((version[5] - '0') * 10 + (version[7] - '0'));
}

Result<Target> ParseTarget(std::string_view method, std::string_view target) {
  if (target == "*" || method == "CONNECT") return Target{};

  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    const auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return Fail("invalid request target \"{}\"", target);
    }
    rest.remove_prefix(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }

  Target out;
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path instead of
  // starting a query.
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto path = DecodePath(rest);
  if (!path) return Fail(path.error());
  out.path = std::move(*path);
  return out;
}

}  // namespace platform::http
