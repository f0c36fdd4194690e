// Format and compression negotiation of the metrics route over the real binary.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/service_harness.h"

namespace e2e {
namespace {

// Asks the metrics route of the real binary for different formats and compressions and checks
// which one it picks. Each test starts its own service, runs a table of request headers against it
// with curl, compares the reply headers, and ends with a clean stop. Compressed bodies go through
// Gunzip or Unzstd, which return a value only for a complete stream, so a cut-off reply fails
// instead of passing as a shorter one. Shape then reduces the text to what two scrapes have in
// common.
std::optional<std::string> Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only, so a bare zlib or deflate
  // stream fails here.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buf[4096];
  // The zlib field is not const by default, though inflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each round yields up to 4096 bytes, so 10,000 bytes arrive as 4096, 4096 and 1808. Truncated
  // or empty input cannot loop forever: once inflate can make no progress it returns Z_BUF_ERROR,
  // which ends the loop.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Bytes left after the end of the stream also count as a failure, so a second gzip member would
  // be rejected.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<std::string> Unzstd(const std::string& in) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  std::string out;
  char buf[4096];
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  // Nonzero stands for an unfinished frame. Input that stops in the middle of a frame leaves it
  // nonzero, and the result is then nullopt.
  size_t rc = 1;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(ctx, &output, &input);
    // Leaves the loop rather than the function, so that the context is still freed below.
    if (ZSTD_isError(rc)) break;
    out.append(buf, output.pos);
  }
  ZSTD_freeDCtx(ctx);
  // 0 means a frame has been decoded and flushed completely.
  if (ZSTD_isError(rc) || rc != 0 || in.empty()) return std::nullopt;
  return out;
}

// The text exposition without sample values: two scrapes of a live database
// may count differently, but they list the same series.
std::string Shape(const std::string& text) {
  std::string shape;
  for (const auto& line : Lines(text)) {
    // Comment lines such as HELP and TYPE stay whole. Of a sample only the part before the last
    // space is kept, because label values may contain spaces: a{b="c d"} 7 becomes a{b="c d"}.
    shape += line.starts_with('#') ? line : line.substr(0, line.rfind(' '));
    shape += '\n';
  }
  return shape;
}

// Ends at "encoding=" so that each case can append its own encoding and escaping. The server
// writes a space after each semicolon, which the requests leave out.
constexpr const char* kProto =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

TEST(Negotiation, AcceptChoosesFormatAndEscaping) {
  Service service;
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  // Weight beats position: protobuf at 0.8 wins over text at 0.2 although it is listed second.
  // Types the server does not offer, such as text/html, fall back to text, yet an escaping named
  // on such an entry still counts, as in the application/json case.
  const struct {
    const char* accept;  // nullptr: no Accept header
    std::string content_type;
  } cases[] = {
      {nullptr, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       std::string(kProto) + "delimited; escaping=underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       std::string(kProto) + "text; escaping=underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       std::string(kProto) + "compact-text; escaping=underscores"},
      {"text/plain;version=0.0.4;escaping=allow-utf-8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      // The text entry decides; the preferred entry before it still names the escaping.
      {"application/openmetrics-text;version=1.0.0;escaping=dots,text/plain;q=0.5",
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {"text/plain;q=0.2,application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.8",
       std::string(kProto) + "delimited; escaping=underscores"},
      {"text/html", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"application/json;escaping=values",
       "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "no Accept");
    std::vector<std::string> args;
    if (c.accept) args = {"-H", std::string("Accept: ") + c.accept};
    args.push_back(service.Url("/metrics"));
    const CurlResult r = Curl(args);
    ASSERT_EQ(r.exit_code, 0) << r.raw_stderr;
    EXPECT_EQ(r.reply.status, 200);
    EXPECT_EQ(r.reply.Header("content-type"), c.content_type);
    // These requests ask for no compression, so the body must come unencoded.
    EXPECT_FALSE(r.reply.Has("content-encoding"));
  }
  EXPECT_EQ(service.Stop().code, 0);
}

TEST(Negotiation, AcceptEncodingChoosesCompression) {
  Service service;
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  // The uncompressed reply is the reference for each decoded body below.
  const CurlResult plain = Curl({service.Url("/metrics")});
  ASSERT_EQ(plain.reply.status, 200);

  // With equal weights gzip wins, while "zstd, gzip;q=0.5" gives zstd. A wildcard does not switch
  // compression on, and the names are case-sensitive, so GZIP gives an uncompressed body.
  const struct {
    const char* accept_encoding;
    const char* encoding;  // "" for an uncompressed body
  } cases[] = {
      {"gzip", "gzip"}, {"gzip, zstd", "gzip"}, {"zstd", "zstd"}, {"zstd, gzip;q=0.5", "zstd"},
      {"*", ""},        {"gzip;q=0", ""},       {"GZIP", ""},     {"identity", ""},
      {"br", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept_encoding);
    // The header is set by hand because curl's own --compressed option would decode the body
    // before the test could look at it.
    const CurlResult r =
        Curl({"-H", std::string("Accept-Encoding: ") + c.accept_encoding, service.Url("/metrics")});
    ASSERT_EQ(r.exit_code, 0) << r.raw_stderr;
    EXPECT_EQ(r.reply.status, 200);
    EXPECT_EQ(r.reply.Header("content-type"),
              "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
    // Checked apart from the value, so that an empty Content-Encoding header is not taken for a
    // missing one.
    EXPECT_EQ(r.reply.Has("content-encoding"), *c.encoding != '\0');
    EXPECT_EQ(r.reply.Header("content-encoding"), c.encoding);
    // Starts as the body itself, which is what the uncompressed cases compare.
    std::optional<std::string> body = r.reply.body;
    if (std::string_view(c.encoding) == "gzip") body = Gunzip(r.reply.body);
    if (std::string_view(c.encoding) == "zstd") body = Unzstd(r.reply.body);
    ASSERT_TRUE(body.has_value()) << "not a whole " << c.encoding << " stream";
    EXPECT_EQ(Shape(*body), Shape(plain.reply.body));
  }
  EXPECT_EQ(service.Stop().code, 0);
}

// A list header sent on several lines is one list, and an entry the scraper
// marks unacceptable (q=0) never decides the format.
TEST(Negotiation, ListHeadersOnSeveralLinesAndEntriesWithQZero) {
  Service service;
  ASSERT_TRUE(service.WaitReady()) << service.process().Stderr();
  const std::string delimited =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited";
  const struct {
    const char* name;
    std::vector<std::string> headers;
    std::string content_type;
    const char* encoding;
  } cases[] = {
      {"Accept on two lines",
       {"Accept: text/plain;q=0.1", "Accept: " + delimited},
       std::string(kProto) + "delimited; escaping=underscores",
       ""},
      {"Accept-Encoding on two lines",
       {"Accept-Encoding: identity;q=0.5", "Accept-Encoding: zstd"},
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores",
       "zstd"},
      {"protobuf refused with q=0",
       {"Accept: " + delimited + ";q=0, */*;q=0.1"},
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    // A separate -H for each entry makes curl send separate header lines instead of one joined
    // list.
    for (const auto& header : c.headers) {
      args.push_back("-H");
      args.push_back(header);
    }
    args.push_back(service.Url("/metrics"));
    const CurlResult r = Curl(args);
    ASSERT_EQ(r.exit_code, 0) << r.raw_stderr;
    EXPECT_EQ(r.reply.status, 200);
    EXPECT_EQ(r.reply.Header("content-type"), c.content_type);
    EXPECT_EQ(r.reply.Header("content-encoding"), c.encoding);
  }
  EXPECT_EQ(service.Stop().code, 0);
}

}  // namespace
}  // namespace e2e
