#pragma once

#include <string>
#include <string_view>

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

// Adds tablerow_exporter_scrape_timeout_seconds, the time limit the scraper
// announced for this scrape (Prometheus sends it in the header
// X-Prometheus-Scrape-Timeout-Seconds), in its place among the gathered
// families, so that a scrape's duration can be set against its own job's
// limit. Nothing is added when the header is absent or not a positive number.
void AddScrapeTimeout(platform::exposition::GatherResult& gathered, std::string_view header);

}  // namespace server
