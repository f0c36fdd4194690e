#pragma once

#include <string>

namespace config {

// Checks the settings options once the command line is parsed. A scrape URI
// that fails utils::ValidateURI is logged and replaced by kDefaultScrapeUri;
// insecure mode earns a warning. Never stops the startup.
void CheckOptions(std::string& scrape_uri, bool insecure);

}  // namespace config
