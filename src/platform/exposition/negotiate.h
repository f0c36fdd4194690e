#pragma once

#include <string>
#include <string_view>

namespace platform::exposition {

enum class FormatKind { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// The exposition format chosen for one scrape, with the name-escaping scheme
// the scraper asked for ("underscores" unless it named another).
struct Format {
  FormatKind kind = FormatKind::Text;
  std::string escaping = "underscores";

  // The media type, then "; escaping=" and the scheme.
  std::string ContentType() const;

  friend bool operator==(const Format&, const Format&) = default;
};

// Chooses the format from an Accept header value (empty when absent). Entries
// are examined by q-value, highest first, concrete types before wildcards at
// equal q, header order otherwise; the first that names a format we write
// decides, and the text format is the fallback. Entries with q=0 (or a q that
// does not parse) are unacceptable and play no part. An escaping parameter of
// "allow-utf-8", "underscores", "dots" or "values" on any entry examined up to
// the deciding one sets the scheme; the last such entry wins.
Format NegotiateFormat(std::string_view accept);

enum class Encoding { Identity, Gzip, Zstd };

// "identity", "gzip" or "zstd".
std::string_view EncodingName(Encoding encoding);

// Chooses the compression from an Accept-Encoding header value (empty when
// absent). Offers identity, gzip and zstd in that order; an entry naming an
// offer exactly (case-sensitive) or "*" makes it the choice when its q-value
// (1 by default) is strictly above the best so far. A best q-value of 0 means
// no compression.
Encoding NegotiateEncoding(std::string_view accept_encoding);

}  // namespace platform::exposition
