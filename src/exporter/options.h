#pragma once

#include <string>

#include "platform/cli/application.h"

namespace exporter {

// The configuration file read at start-up; also the file the collector reads.
inline constexpr const char* kDefaultConfigFile = "/etc/velmo-exporter/tablerow-exporter.yaml";

// Declares --config/-c into `app` and gives its help option the short form -h.
void DeclareConfigOption(platform::cli::Application& app);

// The --config cell of the last declaration: empty until the command line is
// parsed.
const std::string& ConfigFileOption();

}  // namespace exporter
