/*
 * Connects command-line flags to the server's settings. Each Declare function registers flags with
 * the application and keeps a pointer to the cell it gets back; the accessors at the end read
 * through those pointers. The order is therefore declare, parse, then read, and the cells must
 * outlive their readers.
 */
#include "server/options.h"

#include "logger/logger.h"
#include "platform/cli/application.h"
#include "platform/core/number.h"
#include "platform/core/quote.h"
#include "platform/http/listen_address.h"

namespace server {

namespace {
// Null until the matching Declare function runs; declaring again points them at the newer cells.
platform::Duration* interval = nullptr;
int64_t* size = nullptr;
bool* use_ratelimit = nullptr;
std::string* web_config_file = nullptr;
std::string* listen_address = nullptr;
}  // namespace

void DeclareRateLimitOptions(platform::cli::Application& app) {
  interval = &app.DurationFlag(
      {.name = "rate_limit_interval", .help = "rate limit interval", .default_value = "1s"});
  size =
      &app.IntFlag({.name = "rate_limit_size", .help = "rate limit size", .default_value = "100"});
  use_ratelimit = &app.BoolFlag({.name = "use_ratelimit", .help = "use rate limit"});
}

// The name and format are those other exporters share, so one file can
// protect them all.
void DeclareWebConfigOption(platform::cli::Application& app) {
  web_config_file = &app.TextFlag(
      {.name = "web.config.file",
       .help = "Web configuration file that enables TLS and basic authentication; empty: plain "
               "HTTP",
       .default_value = ""});
}

// The name and forms are those other exporters share.
void DeclareListenAddressOption(platform::cli::Application& app) {
  listen_address = &app.TextFlag({.name = "web.listen-address",
                                  .help = "Address to listen on (host:port, :port, [::1]:port); "
                                          "overrides the configuration file",
                                  .hidden = true});
}

// Writes to config only after both the split and the port have parsed, so a bad value cannot leave
// a new address beside an old port. For example, ":8080" gives an empty Address and Port 8080, and
// "[::1]:8080" gives "[::1]" and 8080.
void ApplyListenAddressOption(exporter::Config& config) {
  // Null means the option was not declared, which is allowed here, unlike in the accessors below.
  if (listen_address == nullptr || listen_address->empty()) return;
  auto split = platform::http::SplitHostPort(*listen_address);
  // A failed split is carried over as the error of port, so the single check below covers both
  // failures.
  platform::Result<std::int64_t> port =
      split ? platform::ParseInteger(split->port) : platform::Fail(split.error());
  if (!port) {
    logger::Errorf("Invalid --web.listen-address {}: {}", platform::Quote(*listen_address),
                   port.error());
    return;
  }
  // The listener joins address and port again: an IPv6 host keeps its brackets.
  config.Address =
      split->host.find(':') != std::string::npos ? "[" + split->host + "]" : split->host;
  config.Port = *port;
  logger::Infof("Listening address from the command line: {}", *listen_address);
}

// The accessors dereference without a null test, so the matching Declare function must have run
// first.
const platform::Duration& RateLimitIntervalOption() { return *interval; }
const int64_t& RateLimitSizeOption() { return *size; }
const bool& UseRatelimitOption() { return *use_ratelimit; }
const std::string& WebConfigFileOption() { return *web_config_file; }

}  // namespace server
