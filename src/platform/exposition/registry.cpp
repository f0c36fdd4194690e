/*
 * Keeps the registered collectors and turns their output into metric families. Registration
 * validates a collector's descriptors, compares them with the declarations already held, and only
 * then adds the collector to the list that a gathering copies. A gathering passes one sink through
 * the copied collectors in turn and hands what it gathered to BuildFamilies. One shared mutex
 * guards the list and the declarations.
 */
#include "platform/exposition/registry.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "platform/core/quote.h"
#include "platform/exposition/names.h"

namespace platform::exposition {

namespace {

Result<void> CheckDesc(const Desc& d) {
  if (!IsValidMetricName(d.fq_name)) {
    return Fail("{} is not a valid metric name", Quote(d.fq_name));
  }
  // One set spans constant and variable labels, so a name used in both is refused as well.
  std::set<std::string_view> seen;
  auto check_label = [&](std::string_view name) -> Result<void> {
    if (!IsValidLabelName(name) || name.starts_with("__")) {
      return Fail("{} is not a valid label name for metric {}", Quote(name), Quote(d.fq_name));
    }
    if (!seen.insert(name).second) {
      return Fail("duplicate label name {} in metric {}", Quote(name), Quote(d.fq_name));
    }
    return {};
  };
  for (const auto& [name, value] : d.const_labels) {
    if (auto ok = check_label(name); !ok) return ok;
    if (!IsValidUtf8(value)) {
      return Fail("label value {} of metric {} is not valid UTF-8", Quote(value), Quote(d.fq_name));
    }
  }
  for (const std::string& name : d.variable_labels) {
    if (auto ok = check_label(name); !ok) return ok;
  }
  return {};
}

// A family is identified by its name and the values of its constant labels.
std::string DescId(const Desc& d) {
  std::string id = d.fq_name;
  for (const auto& [name, value] : d.const_labels) {
    // The byte 0xFF occurs in no valid UTF-8, and CheckDesc has already checked the values, so
    // neighbouring parts cannot run together: "a" with "bc" stays distinct from "ab" with "c".
    id += '\xff';
    id += name;
    id += '\xff';
    id += value;
  }
  return id;
}

}  // namespace

Result<void> Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Fail("cannot register a null collector");
  const std::vector<Desc> descs = collector->Describe();

  std::unique_lock lock(mu_);
  // Collected apart from the members, so a rejection at a later descriptor leaves the registry
  // unchanged.
  std::map<std::string, Declared> new_declared;
  std::set<std::string> new_ids;
  for (const Desc& d : descs) {
    if (auto ok = CheckDesc(d); !ok) return Fail(ok.error().Wrap("descriptor rejected"));
    Declared decl{.help = d.help, .label_names = {}};
    for (const auto& [name, value] : d.const_labels) decl.label_names.insert(name);
    decl.label_names.insert(d.variable_labels.begin(), d.variable_labels.end());

    // Searching the new declarations too catches two descriptors of one collector that disagree.
    // One name with zone="a" and zone="b" passes, since help and label names match and the ids
    // differ.
    for (const auto* known : {&declared_, &new_declared}) {
      const auto it = known->find(d.fq_name);
      if (it == known->end()) continue;
      if (it->second.help != decl.help || it->second.label_names != decl.label_names) {
        return Fail(
            "descriptor rejected: metric {} is already declared with other help or label names",
            Quote(d.fq_name));
      }
    }
    const std::string id = DescId(d);
    if (declared_ids_.contains(id) || !new_ids.insert(id).second) {
      return Fail("duplicate metrics collector registration attempted: metric {}",
                  Quote(d.fq_name));
    }
    new_declared.emplace(d.fq_name, std::move(decl));
  }

  declared_.merge(new_declared);
  declared_ids_.merge(new_ids);
  collectors_.push_back(std::move(collector));
  return {};
}

boost::asio::awaitable<GatherResult> Registry::Gather(MetricSink::AbandonWatch abandon) const {
  std::vector<std::shared_ptr<Collector>> snapshot;
  {
    // Held only for the copy, not across a co_await; the shared pointers keep the collectors alive
    // meanwhile.
    std::shared_lock lock(mu_);
    snapshot = collectors_;
  }

  MetricSink sink(std::move(abandon));
  for (const std::shared_ptr<Collector>& collector : snapshot) {
    // A throwing collector must not take the scrape down; it fails it instead.
    try {
      co_await collector->Collect(sink);
    } catch (const std::exception& e) {
      sink.ReportError(Error(fmt::format("collector failed: {}", e.what())));
    }
  }
  co_return BuildFamilies(sink.TakeMetrics(), sink.TakeErrors(), sink.TakeRuns());
}

}  // namespace platform::exposition
