#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/core/error.h"
#include "platform/exposition/metric.h"

namespace platform::exposition {

// What one gathering yields: the families that passed the checks, sorted by
// name with their series sorted by label values, and an error describing
// everything left out (empty when nothing was).
struct GatherResult {
  std::vector<MetricFamily> families;
  std::optional<Error> error;
};

// A run of series (MetricRun) and where it arrived: after `before` metrics.
struct PlacedRun {
  size_t before = 0;
  MetricRun run;
};

// Groups collected metrics into families and checks them against one another:
// one help text and one type per name, valid metric and label names, no label
// name twice in one series, label values in UTF-8, no series twice, and no
// family named like a summary's or histogram's derived series. A metric that
// fails is left out; `errors` (reported by collectors) join the result's error.
// The series of `runs` are checked and gathered as if each were a metric of
// its run's family, put where the run arrived.
GatherResult BuildFamilies(std::vector<Metric> metrics, std::vector<Error> errors = {},
                           std::vector<PlacedRun> runs = {});

}  // namespace platform::exposition
