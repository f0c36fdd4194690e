/*
 * Turns a gathering into a complete HTTP reply: it negotiates format and compression, encodes all
 * families into one string, compresses that string and then sets the headers. A gathering error or
 * a failed compression leaves through ErrorReply instead, so no partial metrics body is returned.
 */
#include "platform/exposition/encode.h"

#include "platform/exposition/compress.h"
#include "platform/exposition/negotiate.h"
#include "platform/exposition/proto_writer.h"
#include "platform/exposition/text_writer.h"

namespace platform::exposition {

namespace {

Reply ErrorReply(const Error& error) {
  return Reply{
      .status = 500,
      .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                  {"X-Content-Type-Options", "nosniff"}},
      .body = "An error has occurred while serving metrics:\n\n" + error.message() + "\n",
  };
}

// About the size of the text format: the body then grows once or not at all,
// instead of a dozen times for thousands of series.
size_t TextSizeHint(const std::vector<MetricFamily>& families) {
  // An estimate, not a limit, as the string can still grow. The name counts twice for the HELP and
  // TYPE lines, and 32 covers their fixed words. A family with a name of 2 bytes and a help of 10
  // starts at 4 + 10 + 32 = 46.
  size_t size = 0;
  for (const MetricFamily& family : families) {
    size += 2 * family.name.size() + (family.help ? family.help->size() : 0) + 32;
    for (const Series& series : family.series) {
      // The 24 leaves room for the sample value and punctuation; the 4 added per label below
      // covers the equals sign, two quotes and a comma.
      size += family.name.size() + 24;
      for (const LabelPair& label : series.labels)
        size += label.name.size() + label.value.size() + 4;
    }
  }
  return size;
}

}  // namespace

std::string EncodeFamilies(const std::vector<MetricFamily>& families, FormatKind kind) {
  std::string body;
  if (kind == FormatKind::Text) body.reserve(TextSizeHint(families));
  for (const MetricFamily& family : families) {
    switch (kind) {
      case FormatKind::Text:
        WriteText(family, body);
        break;
      case FormatKind::ProtoDelimited:
        WriteDelimited(family, body);
        break;
      case FormatKind::ProtoText:
        WriteProtoText(family, body);
        break;
      case FormatKind::ProtoCompactText:
        WriteCompactText(family, body);
        break;
    }
  }
  return body;
}

Reply Encode(const GatherResult& gathered, std::string_view accept,
             std::string_view accept_encoding) {
  // Tested before negotiation, so the error text goes out uncompressed whatever the scraper
  // accepts.
  if (gathered.error) return ErrorReply(*gathered.error);

  const Format format = NegotiateFormat(accept);
  const Encoding encoding = NegotiateEncoding(accept_encoding);
  Result<std::string> body = Compress(EncodeFamilies(gathered.families, format.kind), encoding);
  // The reply is built only after this check, so a failed compression cannot leave a
  // Content-Encoding header on the plain error text.
  if (!body) return ErrorReply(body.error().Wrap("failed to compress metrics"));

  Reply reply{.status = 200, .headers = {{"Content-Type", format.ContentType()}}, .body = {}};
  if (encoding != Encoding::Identity) {
    reply.headers.emplace_back("Content-Encoding", std::string(EncodingName(encoding)));
  }
  reply.body = std::move(*body);
  return reply;
}

}  // namespace platform::exposition
