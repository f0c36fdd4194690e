#pragma once

#include <string>

namespace exporter {

// The configuration file read at start-up; also the file the collector reads.
inline constexpr const char* kDefaultConfigFile = "/etc/velmo-exporter/tablerow-exporter.yaml";

// Declares --config/-c and gives the help option its short form -h.
void DeclareConfigOption();

// The --config cell: empty until the command line is parsed.
const std::string& ConfigFileOption();

}  // namespace exporter
