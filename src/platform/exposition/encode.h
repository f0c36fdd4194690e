#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/exposition/family_builder.h"
#include "platform/exposition/negotiate.h"

namespace platform::exposition {

// The whole answer to one metrics request, ready for any HTTP layer to send.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Encodes a gathering for a scraper that sent these Accept and Accept-Encoding
// values (empty when absent). A gathering error, even beside gathered metrics,
// gives status 500 with the error as plain text and no metrics; otherwise the
// families go out in the negotiated format and compression, with
// Content-Encoding only when the body is compressed.
Reply Encode(const GatherResult& gathered, std::string_view accept,
             std::string_view accept_encoding);

// The body alone: every family in the given format, one after another.
std::string EncodeFamilies(const std::vector<MetricFamily>& families, FormatKind kind);

}  // namespace platform::exposition
