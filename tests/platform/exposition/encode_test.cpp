#include "platform/exposition/encode.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "platform/exposition/test_support.h"
#include "platform/exposition/text_writer.h"

namespace platform::exposition {
namespace {

namespace pb = io::prometheus::client;
using google::protobuf::util::MessageDifferencer;
using testing::Const;
using ::testing::ElementsAre;
using ::testing::Pair;

#define PROTO "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"

GatherResult Sample() {
  const Desc rows{.fq_name = "db_rows_total", .help = "Rows.", .variable_labels = {"table"}};
  const Desc up{.fq_name = "db_up", .help = "Up."};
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
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &f));
    families.push_back(std::move(f));
  }
  return families;
}

TEST(Encode, GatheringErrorGives500WithoutMetrics) {
  GatherResult g = Sample();
  g.error = Error("collected metric x was collected before");
  const Reply r = Encode(g, PROTO ";encoding=delimited", "gzip");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.headers, ElementsAre(Pair("Content-Type", "text/plain; charset=utf-8"),
                                     Pair("X-Content-Type-Options", "nosniff")));
  EXPECT_EQ(r.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric x was collected before\n");
}

TEST(Encode, NoFamiliesUncompressedGivesEmptyBody) {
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
  ASSERT_THAT(text, ::testing::HasSubstr("db_rows_total{table=\"events\"} 3.5e+09\n"));

  const Reply plain = Encode(g, "text/plain", "GZIP");
  EXPECT_EQ(plain.body, text);
  EXPECT_EQ(plain.headers.size(), 1u);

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

  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(r.body.data()),
                                            static_cast<int>(r.body.size()));
  std::vector<pb::MetricFamily> decoded;
  uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    const auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily f;
    ASSERT_TRUE(f.ParseFromCodedStream(&in));
    ASSERT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    decoded.push_back(std::move(f));
  }
  const std::vector<pb::MetricFamily> want = SampleProto();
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
  const size_t second = text.body.find("name: \"db_up\"");
  ASSERT_NE(second, std::string::npos);
  pb::MetricFamily first;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text.body.substr(0, second), &first));
  EXPECT_TRUE(MessageDifferencer::Equals(first, want[0]));

  // Compact text: exactly one line per family.
  const Reply compact = Encode(g, PROTO ";encoding=compact-text", "");
  std::vector<std::string> lines;
  for (size_t start = 0; start < compact.body.size();) {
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

}  // namespace
}  // namespace platform::exposition
