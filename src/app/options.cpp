/*
 * Gathers the option groups of three modules into one command line and parses it.
 */
#include "app/options.h"

#include "config/options.h"
#include "exporter/options.h"
#include "server/options.h"

namespace app {

void DeclareOptions(platform::cli::Application& cli) {
  config::DeclareOptions(cli);
  exporter::DeclareConfigOption(cli);
  server::DeclareRateLimitOptions(cli);
  server::DeclareWebConfigOption(cli);
  server::DeclareListenAddressOption(cli);
}

void ParseCommandLine(int argc, const char* const* argv) {
  // Parses into the process-wide application, so DeclareOptions must already have run on that same
  // object.
  platform::cli::App().ParseOrExit(argc, argv);
}

}  // namespace app
