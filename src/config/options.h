#pragma once

#include <string>

#include "platform/cli/application.h"

namespace config {

// Declares --scrape_uri/-s and --insecure into `app`, in that order, and the
// hidden --web.enable-exporter-metrics.
void DeclareOptions(platform::cli::Application& app);

// The option cells of the last declaration: empty until the command line is
// parsed.
std::string& ScrapeUriOption();
const bool& InsecureOption();
const bool& EnableExporterMetricsOption();

}  // namespace config
