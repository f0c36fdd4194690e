/*
 * Declares the configuration-file option and keeps a pointer to its cell. ConfigFileOption
 * dereferences that pointer, so DeclareConfigOption must have run before it.
 */
#include "exporter/options.h"

#include "platform/cli/application.h"

namespace exporter {

namespace {
std::string* config_file = nullptr;
}  // namespace

void DeclareConfigOption(platform::cli::Application& app) {
  config_file = &app.TextFlag({.name = "config",
                               .help = "Configuration file",
                               .short_name = 'c',
                               .default_value = kDefaultConfigFile});
  app.Help().Short('h');
}

const std::string& ConfigFileOption() { return *config_file; }

}  // namespace exporter
