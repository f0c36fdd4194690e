#include "platform/exposition/proto_writer.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::exposition {

// The messages of metrics.proto, written by hand: the exposition needs only
// to write a handful of small messages, and the protobuf runtime would be a
// fifth of the memory of an idle process (its descriptors and relocations are
// touched at start). One walk over a family gives its fields, in
// field-number order as protobuf's own writers give them, to either the
// binary encoder or the text printer, so the bytes and the text are the ones
// protobuf would write.

namespace {

// Walks `family` as a metrics.proto MetricFamily, handing each field to `out`:
// Bytes, Double, Uint, Int and Enum for scalars (field number, name, value),
// Begin and End around a nested message.
template <class Out>
void WalkValue(Out&, std::monostate) {}
template <class Out>
void WalkScalar(Out& out, uint64_t field, std::string_view message, double value) {
  out.Begin(field, message);
  out.Double(1, "value", value);
  out.End();
}
template <class Out>
void WalkValue(Out& out, const GaugeValue& v) {
  WalkScalar(out, 2, "gauge", v.value);
}
template <class Out>
void WalkValue(Out& out, const CounterValue& v) {
  WalkScalar(out, 3, "counter", v.value);
}
template <class Out>
void WalkValue(Out& out, const UntypedValue& v) {
  WalkScalar(out, 5, "untyped", v.value);
}
template <class Out>
void WalkValue(Out& out, const SummaryValue& v) {
  out.Begin(4, "summary");
  out.Uint(1, "sample_count", v.sample_count);
  out.Double(2, "sample_sum", v.sample_sum);
  for (const Quantile& q : v.quantiles) {
    out.Begin(3, "quantile");
    out.Double(1, "quantile", q.quantile);
    out.Double(2, "value", q.value);
    out.End();
  }
  out.End();
}
template <class Out>
void WalkValue(Out& out, const HistogramValue& v) {
  out.Begin(7, "histogram");
  out.Uint(1, "sample_count", v.sample_count);
  out.Double(2, "sample_sum", v.sample_sum);
  for (const Bucket& b : v.buckets) {
    out.Begin(3, "bucket");
    out.Uint(1, "cumulative_count", b.cumulative_count);
    out.Double(2, "upper_bound", b.upper_bound);
    out.End();
  }
  out.End();
}

template <class Out>
void WalkFamily(const MetricFamily& family, Out& out) {
  out.Bytes(1, "name", family.name);
  if (family.help) out.Bytes(2, "help", *family.help);
  out.Enum(3, "type", family.type);
  for (const Series& s : family.series) {
    out.Begin(4, "metric");
    for (const LabelPair& lp : s.labels) {
      out.Begin(1, "label");
      out.Bytes(1, "name", lp.name);
      out.Bytes(2, "value", lp.value);
      out.End();
    }
    // The time stamp (6) comes before a histogram (7).
    const auto* histogram = std::get_if<HistogramValue>(&s.value);
    if (histogram == nullptr) std::visit([&](const auto& v) { WalkValue(out, v); }, s.value);
    if (s.timestamp_ms) out.Int(6, "timestamp_ms", *s.timestamp_ms);
    if (histogram != nullptr) WalkValue(out, *histogram);
    out.End();
  }
}

// ---- Binary encoding ----

enum WireType : uint64_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Encodes the fields it is given. A nested message goes to a buffer of its
// own level first, for its length; the buffers are kept for the next message.
class BinaryEncoder {
 public:
  // The whole message, once every Begin has had its End.
  const std::string& message() const { return levels_.front(); }

  void Bytes(uint64_t field, std::string_view, std::string_view bytes) {
    Tag(field, kLengthDelimited);
    AppendVarint(Out(), bytes.size());
    Out().append(bytes);
  }
  void Double(uint64_t field, std::string_view, double value) {
    Tag(field, kFixed64);
    const auto bits = std::bit_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) Out() += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  void Uint(uint64_t field, std::string_view, uint64_t value) {
    Tag(field, kVarint);
    AppendVarint(Out(), value);
  }
  // A negative value goes out as its 64-bit two's complement, ten bytes long.
  void Int(uint64_t field, std::string_view name, int64_t value) {
    Uint(field, name, static_cast<uint64_t>(value));
  }
  void Enum(uint64_t field, std::string_view name, MetricType value) {
    Int(field, name, static_cast<int64_t>(value));
  }
  void Begin(uint64_t field, std::string_view) {
    fields_.push_back(field);
    if (++depth_ == levels_.size()) levels_.emplace_back();
    Out().clear();
  }
  void End() {
    const std::string& nested = levels_[depth_--];
    Bytes(fields_.back(), {}, nested);
    fields_.pop_back();
  }

 private:
  std::string& Out() { return levels_[depth_]; }
  void Tag(uint64_t field, WireType type) { AppendVarint(Out(), (field << 3) | type); }

  std::vector<std::string> levels_{1};
  std::vector<uint64_t> fields_;  // the field number of each open message
  size_t depth_ = 0;
};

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
  return kNames[static_cast<int>(IsKnown(type) ? type : MetricType::kUntyped)];
}

// Prints the fields it is given one per line, nested messages indented by
// two spaces, or, on one line, every field and brace followed by a space.
class TextPrinter {
 public:
  TextPrinter(std::string& out, bool one_line) : out_(out), one_line_(one_line) {}

  void Bytes(uint64_t, std::string_view name, std::string_view value) {
    Field(name, TextString(value));
  }
  void Double(uint64_t, std::string_view name, double value) { Field(name, TextDouble(value)); }
  void Uint(uint64_t, std::string_view name, uint64_t value) { Field(name, std::to_string(value)); }
  void Int(uint64_t, std::string_view name, int64_t value) { Field(name, std::to_string(value)); }
  void Enum(uint64_t, std::string_view name, MetricType value) { Field(name, TextEnum(value)); }
  void Begin(uint64_t, std::string_view name) {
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
  void Field(std::string_view name, std::string_view value) {
    Indent();
    out_.append(name).append(": ").append(value);
    out_ += one_line_ ? ' ' : '\n';
  }
  void Indent() {
    if (!one_line_) out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  const bool one_line_;
  size_t depth_ = 0;
};

}  // namespace

void WriteDelimited(const MetricFamily& family, std::string& out) {
  BinaryEncoder encoder;
  WalkFamily(family, encoder);
  AppendVarint(out, encoder.message().size());
  out += encoder.message();
}

void WriteProtoText(const MetricFamily& family, std::string& out) {
  TextPrinter printer(out, false);
  WalkFamily(family, printer);
}

void WriteCompactText(const MetricFamily& family, std::string& out) {
  TextPrinter printer(out, true);
  WalkFamily(family, printer);
  out += '\n';
}

}  // namespace platform::exposition
