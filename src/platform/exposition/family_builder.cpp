#include "platform/exposition/family_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

#include "platform/core/quote.h"
#include "platform/exposition/names.h"

namespace platform::exposition {

namespace pb = io::prometheus::client;

namespace {

// name{label="value",...} for error messages; values quoted so that bad bytes show.
std::string SeriesText(const Metric& m) {
  std::string out = m.name;
  if (m.series.label_size() == 0) return out;
  out += '{';
  for (int i = 0; i < m.series.label_size(); ++i) {
    const pb::LabelPair& lp = m.series.label(i);
    if (i > 0) out += ',';
    out += lp.name();
    out += '=';
    out += Quote(lp.value());
  }
  out += '}';
  return out;
}

bool HasValueFor(const pb::Metric& s, MetricType type) {
  switch (type) {
    case pb::COUNTER:
      return s.has_counter();
    case pb::GAUGE:
      return s.has_gauge();
    case pb::SUMMARY:
      return s.has_summary();
    case pb::HISTOGRAM:
      return s.has_histogram();
    case pb::UNTYPED:
      return s.has_untyped();
  }
  return false;
}

// Checks that need only the metric itself. Expects labels sorted by name.
// `name_known_valid`: the name already passed for an earlier metric.
std::optional<Error> CheckSeries(const Metric& m, bool name_known_valid) {
  if (!name_known_valid && !IsValidMetricName(m.name)) {
    return Error(fmt::format("collected metric {} has an invalid metric name", Quote(m.name)));
  }
  if (!pb::MetricType_IsValid(m.type) || !HasValueFor(m.series, m.type)) {
    return Error(fmt::format("collected metric {} should be a {} but carries no such value",
                             SeriesText(m), TypeName(m.type)));
  }
  for (int i = 0; i < m.series.label_size(); ++i) {
    const pb::LabelPair& lp = m.series.label(i);
    if (!IsValidLabelName(lp.name())) {
      return Error(fmt::format("collected metric {} has a label with an invalid name: {}",
                               SeriesText(m), Quote(lp.name())));
    }
    if (i > 0 && lp.name() == m.series.label(i - 1).name()) {
      return Error(fmt::format("collected metric {} has two or more labels named {}", SeriesText(m),
                               Quote(lp.name())));
    }
    if (!IsValidUtf8(lp.value())) {
      return Error(fmt::format("collected metric {} has a label {} whose value is not valid UTF-8",
                               SeriesText(m), Quote(lp.name())));
    }
  }
  return std::nullopt;
}

struct Family {
  MetricFamily proto;
  // The keys of its series, made only once a series arrives out of order:
  // while each one's labels sort after those of the one before, none can
  // repeat, and a collector's series mostly come in order.
  std::unordered_set<std::string> series_keys;
  bool keyed = false;
};
using Families = std::map<std::string, Family, std::less<>>;

bool IsSummaryOrHistogram(MetricType t) { return t == pb::SUMMARY || t == pb::HISTOGRAM; }

// A new family must not take a name that a summary or histogram already uses
// for its derived series, nor be a summary or histogram whose derived series
// names are taken.
std::optional<Error> CheckDerivedNames(const Metric& m, const Families& families) {
  struct Suffix {
    std::string_view text;
    bool histogram_only;
  };
  constexpr Suffix kSuffixes[] = {{"_count", false}, {"_sum", false}, {"_bucket", true}};
  for (const Suffix& s : kSuffixes) {
    if (m.name.size() > s.text.size() && m.name.ends_with(s.text)) {
      const std::string_view base(m.name.data(), m.name.size() - s.text.size());
      const auto it = families.find(base);
      if (it == families.end()) continue;
      const MetricType t = it->second.proto.type();
      if (t == pb::HISTOGRAM || (t == pb::SUMMARY && !s.histogram_only)) {
        return Error(
            fmt::format("collected metric {} collides with the derived series of the {} named {}",
                        SeriesText(m), TypeName(t), Quote(base)));
      }
    }
    if (IsSummaryOrHistogram(m.type) && (m.type == pb::HISTOGRAM || !s.histogram_only)) {
      const std::string derived = m.name + std::string(s.text);
      if (families.contains(derived)) {
        return Error(fmt::format(
            "collected {} {} has a derived series named {} that another metric already takes",
            TypeName(m.type), SeriesText(m), Quote(derived)));
      }
    }
  }
  return std::nullopt;
}

// Identifies a series within its family. 0xff never occurs in valid UTF-8 nor
// in a label name, so it separates unambiguously.
std::string SeriesKey(const pb::Metric& s) {
  std::string key;
  for (const pb::LabelPair& lp : s.label()) {
    key += lp.name();
    key += '\xff';
    key += lp.value();
    key += '\xff';
  }
  return key;
}

// Whether the labels of `s` (sorted by name) come strictly after those of
// `before`, compared pair by pair, name then value.
bool LabelsAfter(const pb::Metric& s, const pb::Metric& before) {
  const int n = std::min(s.label_size(), before.label_size());
  for (int i = 0; i < n; ++i) {
    const pb::LabelPair& a = s.label(i);
    const pb::LabelPair& b = before.label(i);
    if (const int c = a.name().compare(b.name()); c != 0) return c > 0;
    if (const int c = a.value().compare(b.value()); c != 0) return c > 0;
  }
  return s.label_size() > before.label_size();
}

// Whether no series of `family` has the labels of `s` yet; if so, `s` is
// counted in.
bool IsNewSeries(Family& family, const pb::Metric& s) {
  const int n = family.proto.metric_size();
  if (!family.keyed) {
    if (n == 0 || LabelsAfter(s, family.proto.metric(n - 1))) return true;
    for (const pb::Metric& earlier : family.proto.metric()) {
      family.series_keys.insert(SeriesKey(earlier));
    }
    family.keyed = true;
  }
  return family.series_keys.insert(SeriesKey(s)).second;
}

bool SeriesLess(const pb::Metric& a, const pb::Metric& b) {
  const int n = std::min(a.label_size(), b.label_size());
  for (int i = 0; i < n; ++i) {
    const pb::LabelPair& la = a.label(i);
    const pb::LabelPair& lb = b.label(i);
    if (la.value() != lb.value()) return la.value() < lb.value();
    if (la.name() != lb.name()) return la.name() < lb.name();
  }
  if (a.label_size() != b.label_size()) return a.label_size() < b.label_size();
  if (a.has_timestamp_ms() != b.has_timestamp_ms()) return !a.has_timestamp_ms();
  return a.timestamp_ms() < b.timestamp_ms();
}

std::optional<Error> JoinErrors(const std::vector<Error>& errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return errors.front();
  std::string text = fmt::format("{} errors occurred:", errors.size());
  for (const Error& e : errors) {
    text += "\n* ";
    text += e.message();
  }
  return Error(std::move(text));
}

}  // namespace

GatherResult BuildFamilies(std::vector<Metric> metrics, std::vector<Error> errors) {
  Families families;
  // Collectors put the series of one family one after another: the family of
  // the metric before is looked up first.
  auto last = families.end();
  for (Metric& m : metrics) {
    auto* labels = m.series.mutable_label();
    const auto by_name = [](const pb::LabelPair& a, const pb::LabelPair& b) {
      return a.name() < b.name();
    };
    if (!std::is_sorted(labels->begin(), labels->end(), by_name)) {
      std::stable_sort(labels->begin(), labels->end(), by_name);
    }
    auto it = last != families.end() && last->first == m.name ? last : families.find(m.name);
    // Only a valid name ever makes a family.
    if (auto bad = CheckSeries(m, it != families.end())) {
      errors.push_back(std::move(*bad));
      continue;
    }

    if (it == families.end()) {
      if (auto bad = CheckDerivedNames(m, families)) {
        errors.push_back(std::move(*bad));
        continue;
      }
      it = families.emplace(m.name, Family{}).first;
      it->second.proto.set_name(m.name);
      it->second.proto.set_help(m.help);
      it->second.proto.set_type(m.type);
    } else {
      const MetricFamily& f = it->second.proto;
      if (f.help() != m.help) {
        errors.push_back(Error(fmt::format("collected metric {} has help {} but should have {}",
                                           SeriesText(m), Quote(m.help), Quote(f.help()))));
        continue;
      }
      if (f.type() != m.type) {
        errors.push_back(Error(fmt::format("collected metric {} is a {} but should be a {}",
                                           SeriesText(m), TypeName(m.type), TypeName(f.type()))));
        continue;
      }
    }

    if (!IsNewSeries(it->second, m.series)) {
      errors.push_back(Error(fmt::format(
          "collected metric {} was collected before with the same name and label values",
          SeriesText(m))));
      continue;
    }
    *it->second.proto.add_metric() = std::move(m.series);
    last = it;
  }

  GatherResult result;
  result.families.reserve(families.size());
  for (auto& [name, family] : families) {
    // Usually in order already (the collector emits its series sorted);
    // otherwise the pointers are sorted, not the messages moved.
    auto* series = family.proto.mutable_metric();
    if (!std::is_sorted(series->begin(), series->end(), SeriesLess)) {
      std::stable_sort(series->pointer_begin(), series->pointer_end(),
                       [](const pb::Metric* a, const pb::Metric* b) { return SeriesLess(*a, *b); });
    }
    result.families.push_back(std::move(family.proto));
  }
  result.error = JoinErrors(errors);
  return result;
}

}  // namespace platform::exposition
