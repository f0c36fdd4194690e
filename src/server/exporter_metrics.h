#pragma once

#include <string>

#include "platform/exposition/registry.h"

namespace server {

// The revision the program was built from (a git commit), or "unknown".
std::string BuildRevision();

// What --web.enable-exporter-metrics adds to the metrics route beside the
// row-count collector: tablerow_exporter_build_info{version, revision} 1 and
// the standard process metrics. Reads the process's start time at once, so
// call it during start-up.
[[nodiscard]] platform::Result<void> RegisterExporterMetrics(
    platform::exposition::Registry& registry, const std::string& version);

}  // namespace server
