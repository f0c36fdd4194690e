/*
 * Checks the complete reply built from gathered metrics: status, headers, and a body in text or
 * one of three protobuf forms, optionally compressed. Sample and SampleProto describe the same two
 * families, one as input and one as the expected messages, and must be changed together. Most
 * bodies are decoded again and compared as messages. The last test calls the protobuf writers
 * directly and holds them to the output of the protobuf library itself.
 */
#include "platform/exposition/encode.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/exposition/metrics.pb.h"
#include "platform/exposition/proto_writer.h"
#include "platform/exposition/test_support.h"
#include "platform/exposition/text_writer.h"

namespace platform::exposition {
namespace {

namespace pb = io::prometheus::client;
using google::protobuf::util::MessageDifferencer;
using testing::Const;
using ::testing::ElementsAre;
using ::testing::Pair;

// A macro and not a constant, so that the compiler can join it with a literal that follows, as in
// PROTO ";encoding=text".
#define PROTO "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"

GatherResult Sample() {
  const Desc rows{.fq_name = "db_rows_total", .help = "Rows.", .variable_labels = {"table"}};
  const Desc up{.fq_name = "db_up", .help = "Up."};
  // The input order is deliberately not the output order. db_up comes before db_rows_total and
  // "users" before "events", while the expected messages have both pairs the other way round.
  return BuildFamilies({Const(up, ValueType::Gauge, 1),
                        Const(rows, ValueType::Counter, 12, {"users"}),
                        Const(rows, ValueType::Counter, 3.5e9, {"events"})});
}

// Sample() as the protobuf formats must carry it.
std::vector<pb::MetricFamily> SampleProto() {
  constexpr std::string_view kFamilies[] = {
      R"(name: "db_rows_total" help: "Rows." type: COUNTER
         metric { label { name: "table" value: "events" } counter { value: 3.5e9 } }
         metric { label { name: "table" value: "users" } counter { value: 12 } })",
      R"(name: "db_up" help: "Up." type: GAUGE metric { gauge { value: 1 } })",
  };
  std::vector<pb::MetricFamily> families;
  for (std::string_view text : kFamilies) {
    pb::MetricFamily f;
    // EXPECT is used because ASSERT returns without a value and so works only in functions
    // returning void.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &f));
    families.push_back(std::move(f));
  }
  return families;
}

TEST(Encode, GatheringErrorGives500WithoutMetrics) {
  // The families stay filled in next to the error, so the exact body check below also proves that
  // none of them leaks into the reply.
  GatherResult g = Sample();
  g.error = Error("collected metric x was collected before");
  // Asks for protobuf and gzip, but the error must come back as uncompressed plain text. The exact
  // header list rules out a Content-Encoding entry.
  const Reply r = Encode(g, PROTO ";encoding=delimited", "gzip");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.headers, ElementsAre(Pair("Content-Type", "text/plain; charset=utf-8"),
                                     Pair("X-Content-Type-Options", "nosniff")));
  EXPECT_EQ(r.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric x was collected before\n");
}

TEST(Encode, NoFamiliesUncompressedGivesEmptyBody) {
  // Without an Accept header the text format is chosen. No Content-Encoding header is expected
  // when nothing is compressed.
  const Reply r = Encode(GatherResult{}, "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.headers, ElementsAre(Pair("Content-Type",
                                          "text/plain; version=0.0.4; charset=utf-8; "
                                          "escaping=underscores")));
  EXPECT_EQ(r.body, "");
}

TEST(Encode, CompressesOnlyWhenNegotiated) {
  const GatherResult g = Sample();
  const std::string text = WriteText(g.families);
  // Pins one line of the reference text, since the comparisons below would also pass if both sides
  // were empty. It shows 3.5e9 written as "3.5e+09".
  ASSERT_THAT(text, ::testing::HasSubstr("db_rows_total{table=\"events\"} 3.5e+09\n"));

  // The coding name is matched by case, so "GZIP" is not recognised and the body stays as it is,
  // with Content-Type as the single header.
  const Reply plain = Encode(g, "text/plain", "GZIP");
  EXPECT_EQ(plain.body, text);
  EXPECT_EQ(plain.headers.size(), 1u);

  // Both codings have the same weight here, and gzip is the one preferred on a tie.
  const Reply gz = Encode(g, "text/plain", "gzip, zstd");
  EXPECT_THAT(gz.headers, ElementsAre(Pair("Content-Type", ::testing::StartsWith("text/plain")),
                                      Pair("Content-Encoding", "gzip")));
  EXPECT_EQ(testing::Gunzip(gz.body), text);

  const Reply zs = Encode(g, "", "zstd");
  EXPECT_THAT(zs.headers, ElementsAre(Pair("Content-Type", ::testing::StartsWith("text/plain")),
                                      Pair("Content-Encoding", "zstd")));
  EXPECT_EQ(testing::Unzstd(zs.body), text);

  // An empty body still goes out as a valid compressed stream.
  EXPECT_EQ(testing::Gunzip(Encode(GatherResult{}, "", "gzip").body), "");
}

TEST(Encode, DelimitedProtobufDecodesBack) {
  const GatherResult g = Sample();
  const Reply r = Encode(g, PROTO ";encoding=delimited", "");
  EXPECT_THAT(r.headers,
              ElementsAre(Pair("Content-Type",
                               "application/vnd.google.protobuf; "
                               "proto=io.prometheus.client.MetricFamily; encoding=delimited; "
                               "escaping=underscores")));

  // The delimited form is a run of messages, each preceded by its length as a varint.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(r.body.data()),
                                            static_cast<int>(r.body.size()));
  std::vector<pb::MetricFamily> decoded;
  uint32_t size = 0;
  // Reading a length fails at the end of the body, which ends the loop.
  while (in.ReadVarint32(&size)) {
    // A protobuf message does not mark its own end. Without the limit the parser would run on into
    // the next length and message. The limit is removed after the parse so that the next length
    // can be read.
    const auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily f;
    ASSERT_TRUE(f.ParseFromCodedStream(&in));
    ASSERT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    decoded.push_back(std::move(f));
  }
  const std::vector<pb::MetricFamily> want = SampleProto();
  // Has to stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(decoded.size(), want.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(decoded[i], want[i])) << decoded[i].DebugString();
  }
  EXPECT_EQ(decoded[0].name(), "db_rows_total");
  EXPECT_EQ(decoded[0].metric(0).label(0).value(), "events");
}

TEST(Encode, ProtobufTextFormatsParseBack) {
  const GatherResult g = Sample();
  const std::vector<pb::MetricFamily> want = SampleProto();

  // Multi-line text: each family starts at a `name:` line.
  const Reply text = Encode(g, PROTO ";encoding=text", "");
  EXPECT_THAT(text.body, ::testing::StartsWith("name: \"db_rows_total\"\nhelp: \"Rows.\"\n"));
  // The second family's name line marks where the first one ends. Only the text before it is
  // parsed, since both families together are not one message.
  const size_t second = text.body.find("name: \"db_up\"");
  ASSERT_NE(second, std::string::npos);
  pb::MetricFamily first;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text.body.substr(0, second), &first));
  EXPECT_TRUE(MessageDifferencer::Equals(first, want[0]));

  // Compact text: exactly one line per family.
  const Reply compact = Encode(g, PROTO ";encoding=compact-text", "");
  std::vector<std::string> lines;
  for (size_t start = 0; start < compact.body.size();) {
    // The last line needs its newline too: a body that ends without one fails the next check.
    const size_t nl = compact.body.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(compact.body.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    pb::MetricFamily f;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(lines[i], &f)) << lines[i];
    EXPECT_TRUE(MessageDifferencer::Equals(f, want[i]));
  }
}

// The protobuf formats are written by hand; protobuf's own runtime must read
// every kind of value back, with the escapes, special numbers and field order
// (a time stamp before a histogram) that the sample above does not need.
TEST(Encode, EveryKindOfValueReadsBackWithProtobufsOwnRuntime) {
  // An absent help text and an empty one are different: this family must have no help field at
  // all, while the untyped one below must carry an empty string.
  MetricFamily summary{.name = "q", .help = std::nullopt, .type = MetricType::kSummary};
  // The count 1ULL << 40 is 1099511627776, too large for 32 bits, and the timestamp of -1 takes
  // the full ten bytes as a varint. The label holds a quote, a newline, a backslash, an apostrophe
  // and a two-byte character, to exercise the escapes.
  summary.series.push_back(
      {.labels = {{"path", "a \"b\"\n\\c' \xC3\xA9"}},
       .value = SummaryValue{.sample_count = 1ULL << 40,
                             .sample_sum = -0.1,
                             .quantiles = {{0.5, 1e-300},
                                           {0.99, std::numeric_limits<double>::infinity()}}},
       .timestamp_ms = -1});
  MetricFamily histogram{.name = "h", .help = "H.", .type = MetricType::kHistogram};
  // The bucket bounds are not ascending, with minus infinity after 0.25. The writers must keep the
  // order they are given.
  histogram.series.push_back(
      {.value =
           HistogramValue{.sample_count = 3,
                          .sample_sum = 1.0 / 3,
                          .buckets = {{0.25, 1}, {-std::numeric_limits<double>::infinity(), 3}}},
       .timestamp_ms = 1700000000123});
  MetricFamily untyped{.name = "u", .help = "", .type = MetricType::kUntyped};
  untyped.series.push_back({.value = UntypedValue{123456789.123456789}});

  // The octal escapes \303\251 are the same bytes as C3 A9 in the label above. Values such as
  // 0.33333333333333331 have enough digits to give back exactly the same double, here 1.0 / 3.
  const char* kWant[] = {
      R"(name: "q" type: SUMMARY metric {
           label { name: "path" value: "a \"b\"\n\\c\' \303\251" }
           summary { sample_count: 1099511627776 sample_sum: -0.1
                     quantile { quantile: 0.5 value: 1e-300 } quantile { quantile: 0.99 value: inf } }
           timestamp_ms: -1 })",
      R"(name: "h" help: "H." type: HISTOGRAM metric {
           timestamp_ms: 1700000000123
           histogram { sample_count: 3 sample_sum: 0.33333333333333331
                       bucket { cumulative_count: 1 upper_bound: 0.25 }
                       bucket { cumulative_count: 3 upper_bound: -inf } } })",
      R"(name: "u" help: "" type: UNTYPED metric { untyped { value: 123456789.12345679 } })",
  };
  // Must stay in the order of kWant, since the loop pairs the two by index.
  const MetricFamily* families[] = {&summary, &histogram, &untyped};
  for (size_t i = 0; i < std::size(families); ++i) {
    SCOPED_TRACE(families[i]->name);
    pb::MetricFamily want;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kWant[i], &want));

    std::string delimited;
    WriteDelimited(*families[i], delimited);
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(delimited.data()),
                                              static_cast<int>(delimited.size()));
    uint32_t size = 0;
    ASSERT_TRUE(in.ReadVarint32(&size));
    // After the prefix is read, the position equals the prefix length, so the rest of the buffer
    // must be exactly the announced size.
    EXPECT_EQ(size, delimited.size() - static_cast<size_t>(in.CurrentPosition()));
    pb::MetricFamily binary;
    ASSERT_TRUE(binary.ParseFromCodedStream(&in));
    EXPECT_TRUE(MessageDifferencer::Equals(binary, want)) << binary.DebugString();
    // Byte for byte what protobuf itself writes for the same message.
    EXPECT_EQ(delimited.substr(static_cast<size_t>(delimited.size() - size)),
              want.SerializeAsString());

    std::string text;
    WriteProtoText(*families[i], text);
    std::string protobufs_text;
    // The expected text is printed at run time by the linked protobuf library, so spacing and
    // number format are compared with that library and not with a stored string.
    google::protobuf::TextFormat::PrintToString(want, &protobufs_text);
    EXPECT_EQ(text, protobufs_text);

    std::string compact;
    WriteCompactText(*families[i], compact);
    google::protobuf::TextFormat::Printer one_line;
    one_line.SetSingleLineMode(true);
    std::string protobufs_compact;
    one_line.PrintToString(want, &protobufs_compact);
    // Single-line mode adds no newline, so the line end that separates families is added here.
    EXPECT_EQ(compact, protobufs_compact + "\n");
  }
}

}  // namespace
}  // namespace platform::exposition
