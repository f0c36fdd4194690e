#include "server/options.h"

#include "platform/cli/application.h"

namespace server {

namespace {
platform::Duration* interval = nullptr;
int64_t* size = nullptr;
bool* use_ratelimit = nullptr;
std::string* web_config_file = nullptr;
}  // namespace

void DeclareRateLimitOptions() {
  auto& app = platform::cli::App();
  interval = &app.DurationFlag(
      {.name = "rate_limit_interval", .help = "rate limit interval", .default_value = "1s"});
  size =
      &app.IntFlag({.name = "rate_limit_size", .help = "rate limit size", .default_value = "100"});
  use_ratelimit = &app.BoolFlag({.name = "use_ratelimit", .help = "use rate limit"});
}

// The name and format are those other exporters share, so one file can
// protect them all.
void DeclareWebConfigOption() {
  web_config_file = &platform::cli::App().TextFlag(
      {.name = "web.config.file",
       .help = "Web configuration file that enables TLS and basic authentication; empty: plain "
               "HTTP",
       .default_value = ""});
}

namespace {
int arg_count = 0;
const char* const* arg_values = nullptr;
}  // namespace

void SetArguments(int argc, const char* const* argv) {
  arg_count = argc;
  arg_values = argv;
}

void ParseCommandLine() { platform::cli::App().ParseOrExit(arg_count, arg_values); }

platform::Duration RateLimitIntervalOption() { return *interval; }
int64_t RateLimitSizeOption() { return *size; }
bool UseRatelimitOption() { return *use_ratelimit; }
const std::string& WebConfigFileOption() { return *web_config_file; }

}  // namespace server
