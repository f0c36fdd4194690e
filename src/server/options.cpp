#include "server/options.h"

#include "platform/cli/application.h"

namespace server {

namespace {
platform::Duration* interval = nullptr;
int64_t* size = nullptr;
bool* use_ratelimit = nullptr;
std::string* web_config_file = nullptr;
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

const platform::Duration& RateLimitIntervalOption() { return *interval; }
const int64_t& RateLimitSizeOption() { return *size; }
const bool& UseRatelimitOption() { return *use_ratelimit; }
const std::string& WebConfigFileOption() { return *web_config_file; }

}  // namespace server
