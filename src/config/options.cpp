/*
 * Registers three command-line flags and keeps pointers to the cells the application returns,
 * which the accessors dereference unchecked; DeclareOptions must therefore run before any
 * accessor.
 */
#include "config/options.h"

#include "platform/cli/application.h"

namespace config {

namespace {
// Null until DeclareOptions runs; declaring again repoints all three.
std::string* scrape_uri = nullptr;
bool* insecure = nullptr;
bool* exporter_metrics = nullptr;
}  // namespace

void DeclareOptions(platform::cli::Application& app) {
  scrape_uri = &app.TextFlag(
      {.name = "scrape_uri", .help = "Scrape URI", .short_name = 's', .default_value = ""});
  insecure = &app.BoolFlag(
      {.name = "insecure", .help = "Ignore server certificate if using https, Default: false."});
  // Hidden, so that the help listing keeps exactly the options it always had.
  exporter_metrics = &app.BoolFlag(
      {.name = "web.enable-exporter-metrics",
       .help = "Also expose the exporter's own metrics: scrape and count durations, counts by "
               "outcome, logins, build and process information",
       .hidden = true});
}

// Mutable, unlike the other two, so a caller can replace the URI in place for later readers.
std::string& ScrapeUriOption() { return *scrape_uri; }
const bool& InsecureOption() { return *insecure; }
const bool& EnableExporterMetricsOption() { return *exporter_metrics; }

}  // namespace config
