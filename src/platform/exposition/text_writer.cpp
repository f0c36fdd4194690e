#include "platform/exposition/text_writer.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/exposition/float_format.h"

namespace platform::exposition {

namespace {

// HELP text escapes backslash and line feed; label values also the double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  // Most texts need no escape: appended whole rather than byte by byte. One
  // pass over the bytes finds that (find_first_of would search the set of
  // three for each byte).
  const auto special = [quote](char c) { return c == '\\' || c == '\n' || (quote && c == '"'); };
  if (std::none_of(text.begin(), text.end(), special)) {
    out += text;
    return;
  }
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendHelpEscaped(std::string& out, std::string_view text) { AppendEscaped(out, text, false); }

void AppendLabelValueEscaped(std::string& out, std::string_view text) {
  AppendEscaped(out, text, true);
}

// The label that tells apart the samples derived from one series (quantile or le). The value is an
// owned string because it is usually formatted on the spot and has to outlive that expression.
struct ExtraLabel {
  std::string_view name;
  std::string value;
};

// name_suffix{labels[,extra]} and the space before the value.
void AppendSampleHead(std::string& out, std::string_view name, std::string_view suffix,
                      const Series& series, const ExtraLabel* extra) {
  out += name;
  out += suffix;
  if (!series.labels.empty() || extra != nullptr) {
    out += '{';
    bool first = true;
    auto label = [&](std::string_view label_name, std::string_view label_value) {
      if (!first) out += ',';
      first = false;
      out += label_name;
      out += "=\"";
      AppendLabelValueEscaped(out, label_value);
      out += '"';
    };
    for (const LabelPair& lp : series.labels) label(lp.name, lp.value);
    if (extra != nullptr) label(extra->name, extra->value);
    out += '}';
  }
  out += ' ';
}

// The end of a sample's line after its value: [ timestamp]\n
void AppendSampleTail(std::string& out, const Series& series) {
  if (series.timestamp_ms) {
    out += ' ';
    out += std::to_string(*series.timestamp_ms);
  }
  out += '\n';
}

// name_suffix{labels[,extra]} value [timestamp]\n
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const Series& series, const ExtraLabel* extra, std::string_view value) {
  AppendSampleHead(out, name, suffix, series, extra);
  out += value;
  AppendSampleTail(out, series);
}

void AppendSummary(std::string& out, std::string_view name, const Series& s,
                   const SummaryValue& sum) {
  for (const Quantile& q : sum.quantiles) {
    const ExtraLabel extra{"quantile", FormatFloat(q.quantile)};
    AppendSample(out, name, "", s, &extra, FormatFloat(q.value));
  }
  AppendSample(out, name, "_sum", s, nullptr, FormatFloat(sum.sample_sum));
  AppendSample(out, name, "_count", s, nullptr, std::to_string(sum.sample_count));
}

void AppendHistogram(std::string& out, std::string_view name, const Series& s,
                     const HistogramValue& h) {
  bool saw_inf = false;
  for (const Bucket& b : h.buckets) {
    const ExtraLabel extra{"le", FormatFloat(b.upper_bound)};
    AppendSample(out, name, "_bucket", s, &extra, std::to_string(b.cumulative_count));
    // Only positive infinity counts; a bucket bounded by -Inf does not stand in for the closing
    // one.
    if (std::isinf(b.upper_bound) && b.upper_bound > 0) saw_inf = true;
  }
  // The counts are cumulative, so the bucket without an upper limit holds every observation and
  // equals sample_count.
  if (!saw_inf) {
    const ExtraLabel extra{"le", "+Inf"};
    AppendSample(out, name, "_bucket", s, &extra, std::to_string(h.sample_count));
  }
  AppendSample(out, name, "_sum", s, nullptr, FormatFloat(h.sample_sum));
  AppendSample(out, name, "_count", s, nullptr, std::to_string(h.sample_count));
}

// The start of a family's sample lines up to the first label's value,
// `name{label="`, made once for as long as the series have the same label
// names: one append instead of four for each line.
class SampleHead {
 public:
  explicit SampleHead(std::string_view name) : name_(name) {}

  // name{labels} and the space before the value, for a series with labels.
  void Append(std::string& out, const Series& series) {
    const Labels& labels = series.labels;
    if (of_ == nullptr || !SameNames(series, *of_)) {
      head_.assign(name_).append("{").append(labels[0].name).append("=\"");
      of_ = &series;
    }
    out += head_;
    AppendLabelValueEscaped(out, labels[0].value);
    for (size_t i = 1; i < labels.size(); ++i) {
      out += "\",";
      out += labels[i].name;
      out += "=\"";
      AppendLabelValueEscaped(out, labels[i].value);
    }
    out += "\"} ";
  }

 private:
  static bool SameNames(const Series& a, const Series& b) {
    if (a.labels.size() != b.labels.size()) return false;
    for (size_t i = 0; i < a.labels.size(); ++i) {
      if (a.labels[i].name != b.labels[i].name) return false;
    }
    return true;
  }

  std::string_view name_;
  std::string head_;
  const Series* of_ = nullptr;  // the series whose label names head_ has
};

// A series prints the value its family's type names; gathering made sure it has one.
void AppendSeries(std::string& out, const MetricFamily& family, const Series& s, SampleHead& head) {
  if (!CarriesValueOf(s, family.type)) return;
  const std::string& name = family.name;
  std::visit(
      [&](const auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, SummaryValue>) {
          AppendSummary(out, name, s, value);
        } else if constexpr (std::is_same_v<Value, HistogramValue>) {
          AppendHistogram(out, name, s, value);
        } else if constexpr (!std::is_same_v<Value, std::monostate>) {
          if (s.labels.empty()) {
            AppendSampleHead(out, name, "", s, nullptr);
          } else {
            head.Append(out, s);
          }
          AppendFloat(out, value.value);
          AppendSampleTail(out, s);
        }
      },
      s.value);
}

}  // namespace

void WriteText(const MetricFamily& family, std::string& out) {
  if (family.help) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    AppendHelpEscaped(out, *family.help);
    out += '\n';
  }
  out += "# TYPE ";
  out += family.name;
  out += ' ';
  out += TypeName(family.type);
  out += '\n';
  SampleHead head(family.name);
  for (const Series& s : family.series) AppendSeries(out, family, s, head);
}

std::string WriteText(std::span<const MetricFamily> families) {
  std::string out;
  for (const MetricFamily& f : families) WriteText(f, out);
  return out;
}

}  // namespace platform::exposition
