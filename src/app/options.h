#pragma once

#include "platform/cli/application.h"

namespace app {

// Declares every option of the exporter into `cli`, in their fixed order (the
// order help and completion list them in): --scrape_uri/-s and --insecure,
// --config/-c (giving help its -h), the rate-limit options, and last
// --web.config.file.
void DeclareOptions(platform::cli::Application& cli);

// Parses the process's arguments into the cells of the process's options; a
// usage error or a help request ends the process.
void ParseCommandLine(int argc, const char* const* argv);

}  // namespace app
