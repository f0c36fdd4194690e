#include "platform/exposition/proto_writer.h"

#include <google/protobuf/text_format.h>

#include <cstdint>
#include <variant>

namespace platform::exposition {

namespace pb = io::prometheus::client;

namespace {

void SetValue(pb::Metric&, std::monostate) {}
void SetValue(pb::Metric& m, const CounterValue& v) { m.mutable_counter()->set_value(v.value); }
void SetValue(pb::Metric& m, const GaugeValue& v) { m.mutable_gauge()->set_value(v.value); }
void SetValue(pb::Metric& m, const UntypedValue& v) { m.mutable_untyped()->set_value(v.value); }

void SetValue(pb::Metric& m, const SummaryValue& v) {
  pb::Summary* sum = m.mutable_summary();
  sum->set_sample_count(v.sample_count);
  sum->set_sample_sum(v.sample_sum);
  for (const Quantile& q : v.quantiles) {
    pb::Quantile* pq = sum->add_quantile();
    pq->set_quantile(q.quantile);
    pq->set_value(q.value);
  }
}

void SetValue(pb::Metric& m, const HistogramValue& v) {
  pb::Histogram* h = m.mutable_histogram();
  h->set_sample_count(v.sample_count);
  h->set_sample_sum(v.sample_sum);
  for (const Bucket& b : v.buckets) {
    pb::Bucket* pb_bucket = h->add_bucket();
    pb_bucket->set_upper_bound(b.upper_bound);
    pb_bucket->set_cumulative_count(b.cumulative_count);
  }
}

// Only a scrape that asks for a protobuf format pays for the messages.
pb::MetricFamily ToProto(const MetricFamily& family) {
  pb::MetricFamily out;
  out.set_name(family.name);
  if (family.help) out.set_help(*family.help);
  out.set_type(family.type);
  out.mutable_metric()->Reserve(static_cast<int>(family.series.size()));
  for (const Series& s : family.series) {
    pb::Metric* m = out.add_metric();
    for (const LabelPair& lp : s.labels) {
      pb::LabelPair* pair = m->add_label();
      pair->set_name(lp.name);
      pair->set_value(lp.value);
    }
    if (s.timestamp_ms) m->set_timestamp_ms(*s.timestamp_ms);
    std::visit([m](const auto& value) { SetValue(*m, value); }, s.value);
  }
  return out;
}

}  // namespace

void WriteDelimited(const MetricFamily& family, std::string& out) {
  const pb::MetricFamily message = ToProto(family);
  auto size = static_cast<uint64_t>(message.ByteSizeLong());
  while (size >= 0x80) {
    out += static_cast<char>((size & 0x7F) | 0x80);
    size >>= 7;
  }
  out += static_cast<char>(size);
  message.AppendToString(&out);
}

void WriteProtoText(const MetricFamily& family, std::string& out) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(ToProto(family), &text);
  out += text;
}

void WriteCompactText(const MetricFamily& family, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(ToProto(family), &text);
  out += text;
  out += '\n';
}

}  // namespace platform::exposition
