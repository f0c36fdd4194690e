/*
 * Registers a set of options on an Application and exposes their values as references. All
 * registration happens in the constructor, so the struct has to be built before the command line
 * is parsed. It holds no values itself: the fields read the storage returned by the flag calls,
 * which must outlive it.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/cli/application.h"
#include "platform/core/duration.h"

namespace platform::cli::testing {

// The exporter's seven options, declared in their real order: after the
// built-in help come the settings options, then --config together with -h,
// then the rate-limit options.
struct ExporterOptions {
  // Initializers run in the order the fields are declared, so moving a field below also moves its
  // option. The comma expression for rate_limit_interval first gives the help option its -h and
  // then yields the duration flag that the reference binds to.
  explicit ExporterOptions(Application& app)
      : scrape_uri(app.TextFlag(
            {.name = "scrape_uri", .help = "Scrape URI", .short_name = 's', .default_value = ""})),
        insecure(
            app.BoolFlag({.name = "insecure",
                          .help = "Ignore server certificate if using https, Default: false."})),
        config(app.TextFlag({.name = "config",
                             .help = "Configuration file",
                             .short_name = 'c',
                             .default_value = "/etc/velmo-exporter/tablerow-exporter.yaml"})),
        rate_limit_interval((app.Help().Short('h'), app.DurationFlag({.name = "rate_limit_interval",
                                                                      .help = "rate limit interval",
                                                                      .default_value = "1s"}))),
        rate_limit_size(app.IntFlag(
            {.name = "rate_limit_size", .help = "rate limit size", .default_value = "100"})),
        use_ratelimit(app.BoolFlag({.name = "use_ratelimit", .help = "use rate limit"})) {}

  std::string& scrape_uri;
  bool& insecure;
  std::string& config;
  Duration& rate_limit_interval;
  std::int64_t& rate_limit_size;
  bool& use_ratelimit;
};

}  // namespace platform::cli::testing
