// Everything the process declares before main runs, in a fixed order: the
// parser's own options come with it; then the settings options, the
// configuration file option (with -h for help), the collector registration,
// the rate-limit options, and last the web configuration file. One
// translation unit, so the order holds.
#include "config/options.h"

#include "exporter/options.h"
#include "exporter/registry.h"
#include "metrics/tablerow_exporter.h"
#include "server/options.h"

namespace {

const bool declared = [] {
  config::DeclareOptions();
  exporter::DeclareConfigOption();
  exporter::ProcessRegistry().Register(metrics::NewTablerowExporter());
  server::DeclareRateLimitOptions();
  server::DeclareWebConfigOption();
  return true;
}();

}  // namespace
