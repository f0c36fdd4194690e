#pragma once

#include <cstdint>
#include <string>

#include "platform/core/duration.h"

namespace server {

// Declares --rate_limit_interval, --rate_limit_size and --use_ratelimit.
void DeclareRateLimitOptions();

// Declares --web.config.file.
void DeclareWebConfigOption();

platform::Duration RateLimitIntervalOption();
int64_t RateLimitSizeOption();
bool UseRatelimitOption();
// The web configuration file (TLS, basic authentication); empty: plain HTTP.
const std::string& WebConfigFileOption();

// The process's arguments, parsed by the first start-up stage.
void SetArguments(int argc, const char* const* argv);
// Parses them; a usage error or a help request ends the process.
void ParseCommandLine();

}  // namespace server
