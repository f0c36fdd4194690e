#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>

#include "app/options.h"
#include "app/run.h"
#include "config/options.h"
#include "exporter/registry.h"
#include "metrics/tablerow_exporter.h"
#include "platform/cli/application.h"

#ifndef TABLEROW_VERSION
#define TABLEROW_VERSION ""
#endif

// Given by the build; empty means "1.0.0".
const char* const Version = TABLEROW_VERSION;
#ifndef TABLEROW_GIT_REVISION
#define TABLEROW_GIT_REVISION "unknown"
#endif
// The commit built, for --version.
constexpr const char* kGitRevision = TABLEROW_GIT_REVISION;

int main(int argc, char** argv) {
  // One heap for the whole process. With one per thread, a scrape's memory
  // is spread over the heaps of whichever threads its coroutines ran on, and
  // each heap keeps its own peak, so the process holds well beyond what one
  // scrape needs. Small blocks still come from each thread's own cache
  // without a lock.
  mallopt(M_ARENA_MAX, 1);
  app::DeclareOptions(platform::cli::App());
  platform::cli::App().VersionFlag(fmt::format("tablerow_exporter, version {} (revision {})\n",
                                               *Version ? Version : "1.0.0", kGitRevision));
  exporter::ProcessRegistry().Register(
      metrics::NewTablerowExporter(exporter::kDefaultConfigFile, metrics::SteadyClock(),
                                   &config::EnableExporterMetricsOption()));
  if (auto r = app::Run("tablerow_exporter", Version, argc, argv); !r) {
    std::fputs(fmt::format("{}\n", r.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
