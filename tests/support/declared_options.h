#pragma once

// The exporter's real option declarations made into a parser of the test's
// own, with their cells at hand under short names. The cells are those of the
// most recent declaration, so one such object is in use at a time.

#include <cstdint>
#include <string>

#include "app/options.h"
#include "config/options.h"
#include "exporter/options.h"
#include "platform/cli/application.h"
#include "platform/core/duration.h"
#include "server/options.h"

namespace support {

struct DeclaredOptions {
  explicit DeclaredOptions(platform::cli::Application& cli)
      : declared((::app::DeclareOptions(cli), true)) {}

  // First, so that the declarations are made before the cells below are taken.
  const bool declared;
  std::string& scrape_uri = ::config::ScrapeUriOption();
  const bool& insecure = ::config::InsecureOption();
  const std::string& config = ::exporter::ConfigFileOption();
  const platform::Duration& rate_limit_interval = ::server::RateLimitIntervalOption();
  const std::int64_t& rate_limit_size = ::server::RateLimitSizeOption();
  const bool& use_ratelimit = ::server::UseRatelimitOption();
  const std::string& web_config_file = ::server::WebConfigFileOption();
};

}  // namespace support
