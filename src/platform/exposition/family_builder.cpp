#include "platform/exposition/family_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

#include "platform/core/quote.h"
#include "platform/exposition/names.h"

namespace platform::exposition {

namespace {

// name{label="value",...} for error messages; values quoted so that bad bytes show.
std::string SeriesText(const Metric& m) {
  std::string out = m.name;
  if (m.series.labels.empty()) return out;
  out += '{';
  for (size_t i = 0; i < m.series.labels.size(); ++i) {
    const LabelPair& lp = m.series.labels[i];
    if (i > 0) out += ',';
    out += lp.name;
    out += '=';
    out += Quote(lp.value);
  }
  out += '}';
  return out;
}

// Checks that need only the metric itself. Expects labels sorted by name.
// `name_known_valid`: the name already passed for an earlier metric.
std::optional<Error> CheckSeries(const Metric& m, bool name_known_valid) {
  if (!name_known_valid && !IsValidMetricName(m.name)) {
    return Error(fmt::format("collected metric {} has an invalid metric name", Quote(m.name)));
  }
  if (!IsKnown(m.type) || !CarriesValueOf(m.series, m.type)) {
    return Error(fmt::format("collected metric {} should be a {} but carries no such value",
                             SeriesText(m), TypeName(m.type)));
  }
  const Labels& labels = m.series.labels;
  for (size_t i = 0; i < labels.size(); ++i) {
    const LabelPair& lp = labels[i];
    if (!IsValidLabelName(lp.name)) {
      return Error(fmt::format("collected metric {} has a label with an invalid name: {}",
                               SeriesText(m), Quote(lp.name)));
    }
    if (i > 0 && lp.name == labels[i - 1].name) {
      return Error(fmt::format("collected metric {} has two or more labels named {}", SeriesText(m),
                               Quote(lp.name)));
    }
    if (!IsValidUtf8(lp.value)) {
      return Error(fmt::format("collected metric {} has a label {} whose value is not valid UTF-8",
                               SeriesText(m), Quote(lp.name)));
    }
  }
  return std::nullopt;
}

struct Family {
  MetricFamily gathered;
  // The keys of its series, made only once a series arrives out of order:
  // while each one's labels sort after those of the one before, none can
  // repeat, and a collector's series mostly come in order.
  std::unordered_set<std::string> series_keys;
  bool keyed = false;
};
using Families = std::map<std::string, Family, std::less<>>;

bool IsSummaryOrHistogram(MetricType t) {
  return t == MetricType::kSummary || t == MetricType::kHistogram;
}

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
      const MetricType t = it->second.gathered.type;
      if (t == MetricType::kHistogram || (t == MetricType::kSummary && !s.histogram_only)) {
        return Error(
            fmt::format("collected metric {} collides with the derived series of the {} named {}",
                        SeriesText(m), TypeName(t), Quote(base)));
      }
    }
    if (IsSummaryOrHistogram(m.type) && (m.type == MetricType::kHistogram || !s.histogram_only)) {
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
std::string SeriesKey(const Series& s) {
  std::string key;
  for (const LabelPair& lp : s.labels) {
    key += lp.name;
    key += '\xff';
    key += lp.value;
    key += '\xff';
  }
  return key;
}

// Whether the labels of `s` (sorted by name) come strictly after those of
// `before`, compared pair by pair, name then value.
bool LabelsAfter(const Series& s, const Series& before) {
  const size_t n = std::min(s.labels.size(), before.labels.size());
  for (size_t i = 0; i < n; ++i) {
    const LabelPair& a = s.labels[i];
    const LabelPair& b = before.labels[i];
    if (const int c = a.name.compare(b.name); c != 0) return c > 0;
    if (const int c = a.value.compare(b.value); c != 0) return c > 0;
  }
  return s.labels.size() > before.labels.size();
}

// Whether no series of `family` has the labels of `s` yet; if so, `s` is
// counted in.
bool IsNewSeries(Family& family, const Series& s) {
  const std::vector<Series>& series = family.gathered.series;
  if (!family.keyed) {
    if (series.empty() || LabelsAfter(s, series.back())) return true;
    for (const Series& earlier : series) {
      family.series_keys.insert(SeriesKey(earlier));
    }
    family.keyed = true;
  }
  return family.series_keys.insert(SeriesKey(s)).second;
}

bool SeriesLess(const Series& a, const Series& b) {
  const size_t n = std::min(a.labels.size(), b.labels.size());
  for (size_t i = 0; i < n; ++i) {
    const LabelPair& la = a.labels[i];
    const LabelPair& lb = b.labels[i];
    if (la.value != lb.value) return la.value < lb.value;
    if (la.name != lb.name) return la.name < lb.name;
  }
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  if (a.timestamp_ms.has_value() != b.timestamp_ms.has_value()) return !a.timestamp_ms;
  return a.timestamp_ms.value_or(0) < b.timestamp_ms.value_or(0);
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

// How many metrics carry each name: a family's series get their room at once,
// not by growing (which moves them all, and again, with thousands of series).
std::map<std::string_view, size_t> CountByName(const std::vector<Metric>& metrics) {
  std::map<std::string_view, size_t> counts;
  for (size_t i = 0; i < metrics.size();) {
    size_t run = i + 1;
    while (run < metrics.size() && metrics[run].name == metrics[i].name) ++run;
    counts[metrics[i].name] += run - i;
    i = run;
  }
  return counts;
}

}  // namespace

GatherResult BuildFamilies(std::vector<Metric> metrics, std::vector<Error> errors) {
  const std::map<std::string_view, size_t> sizes = CountByName(metrics);
  Families families;
  // Collectors put the series of one family one after another: the family of
  // the metric before is looked up first.
  auto last = families.end();
  for (Metric& m : metrics) {
    Labels& labels = m.series.labels;
    const auto by_name = [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; };
    if (!std::is_sorted(labels.begin(), labels.end(), by_name)) {
      std::stable_sort(labels.begin(), labels.end(), by_name);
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
      it->second.gathered.name = m.name;
      it->second.gathered.help = m.help;
      it->second.gathered.type = m.type;
      it->second.gathered.series.reserve(sizes.at(m.name));
    } else {
      const MetricFamily& f = it->second.gathered;
      if (f.help != m.help) {
        errors.push_back(Error(fmt::format("collected metric {} has help {} but should have {}",
                                           SeriesText(m), Quote(m.help), Quote(*f.help))));
        continue;
      }
      if (f.type != m.type) {
        errors.push_back(Error(fmt::format("collected metric {} is a {} but should be a {}",
                                           SeriesText(m), TypeName(m.type), TypeName(f.type))));
        continue;
      }
    }

    if (!IsNewSeries(it->second, m.series)) {
      errors.push_back(Error(fmt::format(
          "collected metric {} was collected before with the same name and label values",
          SeriesText(m))));
      continue;
    }
    it->second.gathered.series.push_back(std::move(m.series));
    last = it;
  }

  GatherResult result;
  result.families.reserve(families.size());
  for (auto& [name, family] : families) {
    // Usually in order already: the collector emits its series sorted.
    std::vector<Series>& series = family.gathered.series;
    if (!std::is_sorted(series.begin(), series.end(), SeriesLess)) {
      std::stable_sort(series.begin(), series.end(), SeriesLess);
    }
    result.families.push_back(std::move(family.gathered));
  }
  result.error = JoinErrors(errors);
  return result;
}

}  // namespace platform::exposition
