#pragma once

#include <cstdint>
#include <string>

#include "exporter/config.h"
#include "platform/cli/application.h"
#include "platform/core/duration.h"

namespace server {

// Declares --rate_limit_interval, --rate_limit_size and --use_ratelimit into `app`.
void DeclareRateLimitOptions(platform::cli::Application& app);

// Declares --web.config.file into `app`.
void DeclareWebConfigOption(platform::cli::Application& app);

// Declares --web.listen-address into `app`, hidden from the help listing.
void DeclareListenAddressOption(platform::cli::Application& app);

// With --web.listen-address given ("host:port", ":port", "[::1]:port"), its
// host and port replace the configuration file's address and port; an
// address that does not split so is logged and changes nothing. Without the
// option nothing changes.
void ApplyListenAddressOption(exporter::Config& config);

// The option cells of the last declarations: empty until the command line is
// parsed.
const platform::Duration& RateLimitIntervalOption();
const int64_t& RateLimitSizeOption();
const bool& UseRatelimitOption();
// The web configuration file (TLS, basic authentication); empty: plain HTTP.
const std::string& WebConfigFileOption();

}  // namespace server
