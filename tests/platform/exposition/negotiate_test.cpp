/*
 * Checks how request headers choose the format, name escaping and compression of a reply. For the
 * format, entries are examined by falling weight until one names a supported format, and escaping
 * is collected on the way. For the compression, the offers are compared by the weight that the
 * header gives them. Neither choice reports an error: unusable input falls back to plain text or
 * to no compression.
 */
#include "platform/exposition/negotiate.h"

#include <gtest/gtest.h>

namespace platform::exposition {
namespace {

// Has no encoding parameter, and without one the entry does not select a format. Rows add it
// through literal concatenation.
#define PROTO "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"

TEST(NegotiateFormat, PicksByPreference) {
  struct Case {
    std::string_view accept;
    FormatKind kind;
    std::string_view escaping;
  };
  // Take "application/json;escaping=dots, text/plain;escaping=values;q=0.5". The first entry
  // weighs 1, so it is examined first. It sets dots but names no supported format. The second then
  // sets values and decides, giving Text with values. With "escaping=bogus" in the second entry,
  // dots would remain. If text/plain comes first with the higher weight, it decides at once and
  // the json entry's escaping is not seen.
  const Case cases[] = {
      // Missing header, unknown types and wildcards fall back to text.
      {"", FormatKind::Text, "underscores"},
      {"*/*", FormatKind::Text, "underscores"},
      {"application/json", FormatKind::Text, "underscores"},
      // One row per format we write.
      {PROTO ";encoding=delimited", FormatKind::ProtoDelimited, "underscores"},
      {PROTO ";encoding=text", FormatKind::ProtoText, "underscores"},
      {PROTO ";encoding=compact-text", FormatKind::ProtoCompactText, "underscores"},
      {"text/plain", FormatKind::Text, "underscores"},
      {"text/plain;version=0.0.4", FormatKind::Text, "underscores"},
      {"Text/Plain ; Version=0.0.4", FormatKind::Text, "underscores"},
      // Entries the table does not name do not decide; the next one does.
      {"text/plain;version=1.0.0, " PROTO ";encoding=delimited;q=0.5", FormatKind::ProtoDelimited,
       "underscores"},
      {PROTO ", " PROTO ";encoding=text;q=0.2", FormatKind::ProtoText, "underscores"},
      {"application/vnd.google.protobuf;proto=other.Thing;encoding=delimited, "
       "text/plain;q=0.1",
       FormatKind::Text, "underscores"},
      {PROTO ";encoding=json", FormatKind::Text, "underscores"},
      // Highest q first, wherever the entry stands.
      {"text/plain;q=0.5, " PROTO ";encoding=delimited", FormatKind::ProtoDelimited, "underscores"},
      {PROTO ";encoding=delimited;q=0.3, text/plain;version=0.0.4;q=0.9", FormatKind::Text,
       "underscores"},
      {PROTO ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       FormatKind::ProtoDelimited, "underscores"},
      // Equal q: header order, and a q that does not parse counts as 0.
      {PROTO ";encoding=text, " PROTO ";encoding=delimited", FormatKind::ProtoText, "underscores"},
      {PROTO ";encoding=delimited;q=bogus, text/plain;q=0.1", FormatKind::Text, "underscores"},
      // An entry with q=0 is unacceptable: it never decides, nor names the escaping.
      {PROTO ";encoding=delimited;q=0, */*;q=0.1", FormatKind::Text, "underscores"},
      {PROTO ";encoding=delimited;q=0", FormatKind::Text, "underscores"},
      {"text/plain;q=0, " PROTO ";encoding=text;q=0.001", FormatKind::ProtoText, "underscores"},
      {"application/json;escaping=dots;q=0, text/plain;q=0.5", FormatKind::Text, "underscores"},
      // Escaping: any entry examined up to the deciding one; the last wins.
      {"text/plain;escaping=allow-utf-8", FormatKind::Text, "allow-utf-8"},
      {PROTO ";encoding=delimited;escaping=dots", FormatKind::ProtoDelimited, "dots"},
      {"text/plain;escaping=bogus", FormatKind::Text, "underscores"},
      {"application/json;escaping=values", FormatKind::Text, "values"},
      {"application/json;escaping=dots, text/plain;q=0.5", FormatKind::Text, "dots"},
      {"application/json;escaping=dots, text/plain;escaping=values;q=0.5", FormatKind::Text,
       "values"},
      {"application/json;escaping=dots, text/plain;escaping=bogus;q=0.5", FormatKind::Text, "dots"},
      {"text/plain, application/json;escaping=dots;q=0.5", FormatKind::Text, "underscores"},
      // At equal q a concrete type is examined before a wildcard, so the
      // wildcard's escaping never counts here.
      {"text/*;escaping=dots, text/plain", FormatKind::Text, "underscores"},
      {"*/*;escaping=values, application/*;escaping=dots, text/plain;q=0.5", FormatKind::Text,
       "values"},
  };
  for (const Case& c : cases) {
    // Names the header in a failure, since all rows share the checks below.
    SCOPED_TRACE(c.accept);
    const Format f = NegotiateFormat(c.accept);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.escaping, c.escaping);
  }
}

TEST(NegotiateFormat, ContentTypeNamesFormatAndEscaping) {
  // The version is part of the answer even though the request did not name one.
  EXPECT_EQ(NegotiateFormat("").ContentType(),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  // The result is a normalised form with a space after each semicolon, not an echo of the request.
  // The escaping comes last.
  EXPECT_EQ(NegotiateFormat(PROTO ";encoding=delimited;escaping=allow-utf-8").ContentType(),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=allow-utf-8");
  EXPECT_EQ(NegotiateFormat(PROTO ";encoding=text").ContentType(),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=text; escaping=underscores");
  // The three protobuf kinds differ only in the encoding parameter, which is what tells a client
  // how to read the body.
  EXPECT_EQ(NegotiateFormat(PROTO ";encoding=compact-text").ContentType(),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text; escaping=underscores");
}

// An offer replaces the current choice only if its weight is strictly higher. On a tie identity
// comes before gzip and gzip before zstd, whatever the order in the header.
TEST(NegotiateEncoding, PicksStrictlyBetterOffer) {
  struct Case {
    std::string_view header;
    Encoding want;
  };
  // With "*" all offers weigh the same, so identity stays. With "*;q=0.5, zstd" the named coding
  // weighs 1 against 0.5 and wins. An identity that the header does not mention loses even to
  // "zstd;q=0.1", yet it remains the result when gzip and zstd both have weight 0. A weight that
  // does not parse counts as 0, so "gzip;q=nope" drops out.
  const Case cases[] = {
      {"", Encoding::Identity},
      {"gzip", Encoding::Gzip},
      {"gzip, zstd", Encoding::Gzip},
      {"zstd, gzip", Encoding::Gzip},  // equal q: the earlier offer wins
      {"zstd", Encoding::Zstd},
      {"*", Encoding::Identity},
      {"gzip;q=0", Encoding::Identity},
      {"gzip;q=0, zstd;q=0", Encoding::Identity},
      {"GZIP", Encoding::Identity},
      {"x-gzip, deflate, br", Encoding::Identity},
      {"gzip;q=0.4, zstd;q=0.9", Encoding::Zstd},
      {"*;q=0.5, zstd", Encoding::Zstd},
      {"gzip;q=0, *", Encoding::Identity},
      {"identity;q=0.5, gzip", Encoding::Gzip},
      {"identity, gzip", Encoding::Identity},
      {" gzip ; q=1.0 ,zstd;q=0.5", Encoding::Gzip},
      {"gzip;q=nope, zstd;q=0.1", Encoding::Zstd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(NegotiateEncoding(c.header), c.want);
  }
}

}  // namespace
}  // namespace platform::exposition
