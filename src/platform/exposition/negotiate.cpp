/*
 * Picks the format and the compression of a response from two request header values. Both paths
 * cut the header with Split, first at commas into entries and then at semicolons into parameters,
 * and read weights with ParseQ. NegotiateFormat walks the sorted list from ParseAccept until
 * NamedFormat recognises an entry, while NegotiateEncoding compares each offer with each entry.
 * Malformed pieces raise no error: they are skipped or count as unacceptable, and the defaults
 * remain.
 */
#include "platform/exposition/negotiate.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "platform/core/text.h"

namespace platform::exposition {

namespace {

constexpr std::string_view kProtoMediaType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily";

// Header values hold no line breaks (the parser refuses them), so trimming
// those as well as blanks changes nothing.
using platform::AsciiLower;
using platform::TrimAsciiSpace;

// Splits on `sep`, leaving separators inside double-quoted strings alone.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The parts are views into `s`, so they last only as long as its bytes. There is at least one
  // part even for an empty `s`, which is why callers may use parts.front() unchecked.
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == '\\' && quoted) {
      // Steps over the escaped character, so that \" does not end the quoted string.
      ++i;
    } else if (s[i] == sep && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // After an unclosed quote no separator counts, so the rest of the input lands in this last part.
  parts.push_back(s.substr(start));
  return parts;
}

std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // The bound keeps a backslash that stands right before the closing quote as itself, rather
    // than taking that quote into the result.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// A q-value that does not parse counts as 0: the entry is acceptable to
// nobody, as an explicit q=0 would be.
double ParseQ(std::string_view v) {
  double q = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  // The whole text must be a number, so "0.5x" gives 0. The negated comparison also turns away
  // NaN, which from_chars accepts and which would break the ordering the sort in ParseAccept
  // relies on.
  if (ec != std::errc() || ptr != v.data() + v.size() || !(q >= 0)) return 0;
  return q;
}

struct MediaRange {
  std::string type, subtype;
  std::map<std::string, std::string> params;
  double q = 1;

  int Specificity() const { return (type != "*") + (subtype != "*"); }
  // The view points into `params` and is valid only while this range lives.
  std::optional<std::string_view> Param(const std::string& name) const {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  }
};

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  for (const std::string_view entry : Split(header, ',')) {
    const std::vector<std::string_view> parts = Split(entry, ';');
    std::string media = AsciiLower(TrimAsciiSpace(parts.front()));
    if (media == "*") media = "*/*";
    const size_t slash = media.find('/');
    // Drops entries without a type or subtype, including the empty one a trailing comma leaves.
    if (slash == std::string::npos || slash == 0 || slash + 1 == media.size()) continue;

    MediaRange r;
    r.type = media.substr(0, slash);
    r.subtype = media.substr(slash + 1);
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string_view p = parts[i];
      const size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name = AsciiLower(TrimAsciiSpace(p.substr(0, eq)));
      const std::string_view value = TrimAsciiSpace(p.substr(eq + 1));
      if (name == "q") {
        r.q = ParseQ(value);
      } else {
        // Names are lower-cased but values keep their case; a repeated parameter takes its last
        // value.
        r.params[name] = Unquote(value);
      }
    }
    ranges.push_back(std::move(r));
  }
  // Most preferred first; equally preferred entries keep the header's order.
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    return a.Specificity() > b.Specificity();
  });
  return ranges;
}

std::optional<FormatKind> NamedFormat(const MediaRange& r) {
  if (r.type == "application" && r.subtype == "vnd.google.protobuf" &&
      r.Param("proto") == "io.prometheus.client.MetricFamily") {
    const auto encoding = r.Param("encoding");
    if (encoding == "delimited") return FormatKind::ProtoDelimited;
    if (encoding == "text") return FormatKind::ProtoText;
    if (encoding == "compact-text") return FormatKind::ProtoCompactText;
    // Protobuf without a known encoding does not decide; the next entry gets its turn.
    return std::nullopt;
  }
  if (r.type == "text" && r.subtype == "plain") {
    const auto version = r.Param("version");
    if (!version || version->empty() || *version == "0.0.4") return FormatKind::Text;
  }
  return std::nullopt;
}

}  // namespace

std::string Format::ContentType() const {
  std::string media;
  switch (kind) {
    case FormatKind::Text:
      media = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case FormatKind::ProtoDelimited:
      media = std::string(kProtoMediaType) + "; encoding=delimited";
      break;
    case FormatKind::ProtoText:
      media = std::string(kProtoMediaType) + "; encoding=text";
      break;
    case FormatKind::ProtoCompactText:
      media = std::string(kProtoMediaType) + "; encoding=compact-text";
      break;
  }
  return media + "; escaping=" + escaping;
}

Format NegotiateFormat(std::string_view accept) {
  Format format;
  for (const MediaRange& r : ParseAccept(accept)) {
    // The scraper marked this entry unacceptable: it neither decides the
    // format nor names the escaping.
    if (r.q <= 0) continue;
    // Read before the format is tested, so "application/json;escaping=dots, text/plain;q=0.5"
    // gives the text format with "dots".
    if (const auto scheme = r.Param("escaping"); scheme == "allow-utf-8" ||
                                                 scheme == "underscores" || scheme == "dots" ||
                                                 scheme == "values") {
      // Copied, because the view points into the range list, which is gone once this function
      // returns.
      format.escaping = std::string(*scheme);
    }
    if (const auto kind = NamedFormat(r)) {
      format.kind = *kind;
      return format;
    }
  }
  return format;
}

std::string_view EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::Identity:
      return "identity";
    case Encoding::Gzip:
      return "gzip";
    case Encoding::Zstd:
      return "zstd";
  }
  return "identity";
}

Encoding NegotiateEncoding(std::string_view accept_encoding) {
  struct Entry {
    std::string_view coding;
    double q = 1;
  };
  std::vector<Entry> entries;
  for (const std::string_view item : Split(accept_encoding, ',')) {
    const std::vector<std::string_view> parts = Split(item, ';');
    Entry e{.coding = TrimAsciiSpace(parts.front()), .q = 1};
    if (e.coding.empty()) continue;
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string_view p = parts[i];
      const size_t eq = p.find('=');
      if (eq != std::string_view::npos && AsciiLower(TrimAsciiSpace(p.substr(0, eq))) == "q") {
        e.q = ParseQ(TrimAsciiSpace(p.substr(eq + 1)));
      }
    }
    entries.push_back(e);
  }

  Encoding best = Encoding::Identity;
  double best_q = -1;
  // The order of offers settles ties, since a later one must be strictly better: "zstd, gzip"
  // gives gzip, "gzip;q=0.5, zstd" gives zstd, and "*" alone gives identity.
  for (const Encoding offer : {Encoding::Identity, Encoding::Gzip, Encoding::Zstd}) {
    for (const Entry& e : entries) {
      if ((e.coding == EncodingName(offer) || e.coding == "*") && e.q > best_q) {
        best = offer;
        best_q = e.q;
      }
    }
  }
  // best_q is still -1 when no entry matched and 0 when the matching ones were all refused; both
  // mean identity.
  return best_q > 0 ? best : Encoding::Identity;
}

}  // namespace platform::exposition
