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
std::string SeriesText(std::string_view name, const Series& series) {
  std::string out(name);
  if (series.labels.empty()) return out;
  out += '{';
  for (size_t i = 0; i < series.labels.size(); ++i) {
    const LabelPair& lp = series.labels[i];
    if (i > 0) out += ',';
    out += lp.name;
    out += '=';
    out += Quote(lp.value);
  }
  out += '}';
  return out;
}

std::string SeriesText(const Metric& m) { return SeriesText(m.name, m.series); }

// Whether `a` and `b` have the same label names, in the same order.
bool SameLabelNames(const Series& a, const Series& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name) return false;
  }
  return true;
}

// Checks that need only the series of `name` and `type` itself. Expects
// labels sorted by name. `name_known_valid`: the name already passed for an
// earlier metric; `names_known_valid`, when given, a series whose label names
// passed.
std::optional<Error> CheckSeries(const std::string& name, MetricType type, const Series& series,
                                 bool name_known_valid, const Series* names_known_valid = nullptr) {
  if (!name_known_valid && !IsValidMetricName(name)) {
    return Error(fmt::format("collected metric {} has an invalid metric name", Quote(name)));
  }
  if (!IsKnown(type) || !CarriesValueOf(series, type)) {
    return Error(fmt::format("collected metric {} should be a {} but carries no such value",
                             SeriesText(name, series), TypeName(type)));
  }
  const Labels& labels = series.labels;
  const bool names_valid =
      names_known_valid != nullptr && SameLabelNames(series, *names_known_valid);
  for (size_t i = 0; i < labels.size(); ++i) {
    const LabelPair& lp = labels[i];
    if (names_valid) {
      // Valid, and sorted without repeats, as in the series they came from.
    } else if (!IsValidLabelName(lp.name)) {
      return Error(fmt::format("collected metric {} has a label with an invalid name: {}",
                               SeriesText(name, series), Quote(lp.name)));
    } else if (i > 0 && lp.name == labels[i - 1].name) {
      return Error(fmt::format("collected metric {} has two or more labels named {}",
                               SeriesText(name, series), Quote(lp.name)));
    }
    if (!IsValidUtf8(lp.value)) {
      return Error(fmt::format("collected metric {} has a label {} whose value is not valid UTF-8",
                               SeriesText(name, series), Quote(lp.name)));
    }
  }
  return std::nullopt;
}

std::optional<Error> CheckSeries(const Metric& m, bool name_known_valid) {
  return CheckSeries(m.name, m.type, m.series, name_known_valid);
}

struct Family {
  MetricFamily gathered;
  // The keys of its series, made only once a series arrives out of order:
  // while each one's labels sort after those of the one before, none can
  // repeat, and a collector's series mostly come in order.
  std::unordered_set<std::string> series_keys;
  bool keyed = false;
  // Its series came only in whole runs, each after the one before, all with
  // the same label names: then they are sorted by their values already.
  bool in_order = true;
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

// Files collected metrics and runs into their families, in the order they
// arrived; what fails a check is left out with an error.
class Builder {
 public:
  Builder(Families& families, std::vector<Error>& errors) : families_(families), errors_(errors) {}

  void Add(Metric& m, const std::map<std::string_view, size_t>* sizes) {
    Labels& labels = m.series.labels;
    const auto by_name = [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; };
    if (!std::is_sorted(labels.begin(), labels.end(), by_name)) {
      std::stable_sort(labels.begin(), labels.end(), by_name);
    }
    auto it = last_ != families_.end() && last_->first == m.name ? last_ : families_.find(m.name);
    // Only a valid name ever makes a family.
    if (auto bad = CheckSeries(m, it != families_.end())) {
      errors_.push_back(std::move(*bad));
      return;
    }

    if (it == families_.end()) {
      if (auto bad = CheckDerivedNames(m, families_)) {
        errors_.push_back(std::move(*bad));
        return;
      }
      it = families_.emplace(m.name, Family{}).first;
      it->second.gathered.name = m.name;
      it->second.gathered.help = m.help;
      it->second.gathered.type = m.type;
      if (sizes != nullptr) it->second.gathered.series.reserve(sizes->at(m.name));
    } else {
      const MetricFamily& f = it->second.gathered;
      if (f.help != m.help) {
        errors_.push_back(Error(fmt::format("collected metric {} has help {} but should have {}",
                                            SeriesText(m), Quote(m.help), Quote(*f.help))));
        return;
      }
      if (f.type != m.type) {
        errors_.push_back(Error(fmt::format("collected metric {} is a {} but should be a {}",
                                            SeriesText(m), TypeName(m.type), TypeName(f.type))));
        return;
      }
    }

    if (!IsNewSeries(it->second, m.series)) {
      errors_.push_back(Error(fmt::format(
          "collected metric {} was collected before with the same name and label values",
          SeriesText(m))));
      return;
    }
    it->second.gathered.series.push_back(std::move(m.series));
    it->second.in_order = false;
    last_ = it;
  }

  // A run whose series all pass, in order, goes into its family whole;
  // otherwise each of its series goes in as a metric of its own would.
  void Add(MetricRun& run) {
    if (run.series.empty()) return;
    if (AddWhole(run)) return;
    for (Series& series : run.series) {
      Metric m{.name = run.name, .help = run.help, .type = run.type, .series = std::move(series)};
      Add(m, nullptr);
    }
  }

 private:
  // Adds `run` to its family at once when nothing in it fails a check and
  // each series' labels come after those of the one before. False, with
  // nothing done, otherwise.
  bool AddWhole(MetricRun& run) {
    const auto by_name = [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; };
    auto it = families_.find(run.name);
    const bool known = it != families_.end();
    if (known) {
      const MetricFamily& f = it->second.gathered;
      if (f.help != run.help || f.type != run.type || it->second.keyed) return false;
    }
    const Series* before =
        known && !it->second.gathered.series.empty() ? &it->second.gathered.series.back() : nullptr;
    bool name_valid = known;
    bool same_names = true;
    for (const Series& series : run.series) {
      if (!std::is_sorted(series.labels.begin(), series.labels.end(), by_name)) return false;
      if (CheckSeries(run.name, run.type, series, name_valid, before)) return false;
      if (before != nullptr && !LabelsAfter(series, *before)) return false;
      if (before != nullptr && same_names) same_names = SameLabelNames(series, *before);
      name_valid = true;
      before = &series;
    }
    if (!known) {
      const Metric first{
          .name = run.name, .help = run.help, .type = run.type, .series = run.series.front()};
      if (CheckDerivedNames(first, families_)) return false;
      it = families_.emplace(run.name, Family{}).first;
      it->second.gathered.name = run.name;
      it->second.gathered.help = run.help;
      it->second.gathered.type = run.type;
    }
    if (!same_names) it->second.in_order = false;
    std::vector<Series>& series = it->second.gathered.series;
    if (series.empty()) {
      series = std::move(run.series);
    } else {
      series.insert(series.end(), std::make_move_iterator(run.series.begin()),
                    std::make_move_iterator(run.series.end()));
    }
    last_ = it;
    return true;
  }

  Families& families_;
  std::vector<Error>& errors_;
  // Collectors put the series of one family one after another: the family
  // of the metric before is looked up first.
  Families::iterator last_ = families_.end();
};

}  // namespace

GatherResult BuildFamilies(std::vector<Metric> metrics, std::vector<Error> errors,
                           std::vector<PlacedRun> runs) {
  const std::map<std::string_view, size_t> sizes = CountByName(metrics);
  Families families;
  Builder builder(families, errors);
  auto run = runs.begin();
  for (size_t i = 0; i <= metrics.size(); ++i) {
    for (; run != runs.end() && run->before <= i; ++run) builder.Add(run->run);
    if (i < metrics.size()) builder.Add(metrics[i], &sizes);
  }

  GatherResult result;
  result.families.reserve(families.size());
  for (auto& [name, family] : families) {
    // Usually in order already: the collector emits its series sorted.
    std::vector<Series>& series = family.gathered.series;
    if (!family.in_order && !std::is_sorted(series.begin(), series.end(), SeriesLess)) {
      std::stable_sort(series.begin(), series.end(), SeriesLess);
    }
    result.families.push_back(std::move(family.gathered));
  }
  result.error = JoinErrors(errors);
  return result;
}

}  // namespace platform::exposition
