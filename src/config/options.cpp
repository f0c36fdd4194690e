/*
 * Keeps pointers to the option cells that the command-line application hands back, for reading
 * after the parse. DeclareOptions must run first, as both accessors dereference pointers that
 * start null.
 */
#include "config/options.h"

#include "platform/cli/application.h"

namespace config {

namespace {
std::string* scrape_uri = nullptr;
bool* insecure = nullptr;
}  // namespace

void DeclareOptions(platform::cli::Application& app) {
  scrape_uri = &app.TextFlag(
      {.name = "scrape_uri", .help = "Scrape URI", .short_name = 's', .default_value = ""});
  insecure = &app.BoolFlag(
      {.name = "insecure", .help = "Ignore server certificate if using https, Default: false."});
}

std::string& ScrapeUriOption() { return *scrape_uri; }
const bool& InsecureOption() { return *insecure; }

}  // namespace config
