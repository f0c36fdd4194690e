#include "platform/exposition/proto_writer.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

namespace platform::exposition {

// The messages of metrics.proto, written by hand: the exposition needs only
// to write a handful of small messages, and the protobuf runtime would be a
// fifth of the memory of an idle process (its descriptors and relocations are
// touched at start). Fields go out in field-number order, as protobuf's own
// serializer writes them, so the bytes are the ones it would write.

namespace {

// ---- Binary encoding ----

enum WireType : uint64_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void AppendTag(std::string& out, uint64_t field, WireType type) {
  AppendVarint(out, (field << 3) | type);
}

// Also for int64 and enums: a negative value goes out as its 64-bit two's
// complement, ten bytes long.
void AppendUint(std::string& out, uint64_t field, uint64_t value) {
  AppendTag(out, field, kVarint);
  AppendVarint(out, value);
}

void AppendDouble(std::string& out, uint64_t field, double value) {
  AppendTag(out, field, kFixed64);
  const auto bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

void AppendBytes(std::string& out, uint64_t field, std::string_view bytes) {
  AppendTag(out, field, kLengthDelimited);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

// A nested message: its fields go to `scratch` first, for their length.
template <class Fill>
void AppendMessage(std::string& out, uint64_t field, std::string& scratch, Fill fill) {
  scratch.clear();
  fill(scratch);
  AppendBytes(out, field, scratch);
}

// Metric's fields 2 to 5 and 7: the value's message.
void AppendValue(std::string&, std::string&, std::monostate) {}
void AppendValue(std::string& out, std::string& scratch, const GaugeValue& v) {
  AppendMessage(out, 2, scratch, [&](std::string& m) { AppendDouble(m, 1, v.value); });
}
void AppendValue(std::string& out, std::string& scratch, const CounterValue& v) {
  AppendMessage(out, 3, scratch, [&](std::string& m) { AppendDouble(m, 1, v.value); });
}
void AppendValue(std::string& out, std::string& scratch, const UntypedValue& v) {
  AppendMessage(out, 5, scratch, [&](std::string& m) { AppendDouble(m, 1, v.value); });
}
void AppendValue(std::string& out, std::string& scratch, const SummaryValue& v) {
  AppendMessage(out, 4, scratch, [&](std::string& m) {
    AppendUint(m, 1, v.sample_count);
    AppendDouble(m, 2, v.sample_sum);
    std::string quantile;
    for (const Quantile& q : v.quantiles) {
      AppendMessage(m, 3, quantile, [&](std::string& qm) {
        AppendDouble(qm, 1, q.quantile);
        AppendDouble(qm, 2, q.value);
      });
    }
  });
}
void AppendValue(std::string& out, std::string& scratch, const HistogramValue& v) {
  AppendMessage(out, 7, scratch, [&](std::string& m) {
    AppendUint(m, 1, v.sample_count);
    AppendDouble(m, 2, v.sample_sum);
    std::string bucket;
    for (const Bucket& b : v.buckets) {
      AppendMessage(m, 3, bucket, [&](std::string& bm) {
        AppendUint(bm, 1, b.cumulative_count);
        AppendDouble(bm, 2, b.upper_bound);
      });
    }
  });
}

void AppendMetric(std::string& out, const Series& s) {
  std::string scratch;
  for (const LabelPair& lp : s.labels) {
    AppendMessage(out, 1, scratch, [&](std::string& m) {
      AppendBytes(m, 1, lp.name);
      AppendBytes(m, 2, lp.value);
    });
  }
  // The time stamp (6) comes before a histogram (7).
  const auto* histogram = std::get_if<HistogramValue>(&s.value);
  if (histogram == nullptr) {
    std::visit([&](const auto& value) { AppendValue(out, scratch, value); }, s.value);
  }
  if (s.timestamp_ms) AppendUint(out, 6, static_cast<uint64_t>(*s.timestamp_ms));
  if (histogram != nullptr) AppendValue(out, scratch, *histogram);
}

std::string EncodeFamily(const MetricFamily& family) {
  std::string out;
  AppendBytes(out, 1, family.name);
  if (family.help) AppendBytes(out, 2, *family.help);
  AppendUint(out, 3, static_cast<uint64_t>(static_cast<int64_t>(family.type)));
  std::string metric;
  for (const Series& s : family.series) {
    AppendMessage(out, 4, metric, [&](std::string& m) { AppendMetric(m, s); });
  }
  return out;
}

// ---- Text format ----

// A double as protobuf's text format writes it: 15 significant digits when
// they read back to the same value, 17 otherwise.
std::string TextDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  if (std::strtod(buffer, nullptr) != value) std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// A string as protobuf's text format quotes it: C escapes, and every byte
// outside printable ASCII as three octal digits.
std::string TextString(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
          char octal[5];
          std::snprintf(octal, sizeof octal, "\\%03o", byte);
          out += octal;
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

std::string_view TextEnum(MetricType type) {
  // The names of metrics.proto's MetricType values, by number.
  constexpr std::string_view kNames[] = {"COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM"};
  return IsKnown(type) ? kNames[static_cast<int>(type)] : kNames[3];
}

// Writes fields one per line, nested messages indented by two spaces, or,
// on one line, every field and brace followed by a space.
class TextPrinter {
 public:
  TextPrinter(std::string& out, bool one_line) : out_(out), one_line_(one_line) {}

  void Field(std::string_view name, std::string_view value) {
    Indent();
    out_.append(name).append(": ").append(value);
    out_ += one_line_ ? ' ' : '\n';
  }
  void Begin(std::string_view name) {
    Indent();
    out_.append(name).append(one_line_ ? " { " : " {\n");
    ++depth_;
  }
  void End() {
    --depth_;
    Indent();
    out_.append(one_line_ ? "} " : "}\n");
  }

 private:
  void Indent() {
    if (!one_line_) out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  const bool one_line_;
  size_t depth_ = 0;
};

void PrintValue(TextPrinter&, std::monostate) {}
void PrintScalar(TextPrinter& p, std::string_view message, double value) {
  p.Begin(message);
  p.Field("value", TextDouble(value));
  p.End();
}
void PrintValue(TextPrinter& p, const GaugeValue& v) { PrintScalar(p, "gauge", v.value); }
void PrintValue(TextPrinter& p, const CounterValue& v) { PrintScalar(p, "counter", v.value); }
void PrintValue(TextPrinter& p, const UntypedValue& v) { PrintScalar(p, "untyped", v.value); }
void PrintValue(TextPrinter& p, const SummaryValue& v) {
  p.Begin("summary");
  p.Field("sample_count", std::to_string(v.sample_count));
  p.Field("sample_sum", TextDouble(v.sample_sum));
  for (const Quantile& q : v.quantiles) {
    p.Begin("quantile");
    p.Field("quantile", TextDouble(q.quantile));
    p.Field("value", TextDouble(q.value));
    p.End();
  }
  p.End();
}
void PrintValue(TextPrinter& p, const HistogramValue& v) {
  p.Begin("histogram");
  p.Field("sample_count", std::to_string(v.sample_count));
  p.Field("sample_sum", TextDouble(v.sample_sum));
  for (const Bucket& b : v.buckets) {
    p.Begin("bucket");
    p.Field("cumulative_count", std::to_string(b.cumulative_count));
    p.Field("upper_bound", TextDouble(b.upper_bound));
    p.End();
  }
  p.End();
}

void PrintFamily(const MetricFamily& family, std::string& out, bool one_line) {
  TextPrinter p(out, one_line);
  p.Field("name", TextString(family.name));
  if (family.help) p.Field("help", TextString(*family.help));
  p.Field("type", TextEnum(family.type));
  for (const Series& s : family.series) {
    p.Begin("metric");
    for (const LabelPair& lp : s.labels) {
      p.Begin("label");
      p.Field("name", TextString(lp.name));
      p.Field("value", TextString(lp.value));
      p.End();
    }
    // In field-number order: the time stamp (6) before a histogram (7).
    const auto* histogram = std::get_if<HistogramValue>(&s.value);
    if (histogram == nullptr)
      std::visit([&p](const auto& value) { PrintValue(p, value); }, s.value);
    if (s.timestamp_ms) p.Field("timestamp_ms", std::to_string(*s.timestamp_ms));
    if (histogram != nullptr) PrintValue(p, *histogram);
    p.End();
  }
}

}  // namespace

void WriteDelimited(const MetricFamily& family, std::string& out) {
  const std::string message = EncodeFamily(family);
  AppendVarint(out, message.size());
  out += message;
}

void WriteProtoText(const MetricFamily& family, std::string& out) {
  PrintFamily(family, out, false);
}

void WriteCompactText(const MetricFamily& family, std::string& out) {
  PrintFamily(family, out, true);
  out += '\n';
}

}  // namespace platform::exposition
