#pragma once

#include <string>
#include <string_view>

#include "platform/yaml/decoder.h"

namespace config {

// The exporter settings record. It is filled from the configuration file and
// kept; the scrape URI is always replaced by the command line afterwards.
struct Settings {
  std::string ScrapeUri{};  // "scrape_uri"
  bool Insecure = false;    // "insecure"

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The scrape URI used when the command line gives none or an unusable one.
inline constexpr std::string_view kDefaultScrapeUri = "";

// The configuration-file keys of Settings.
platform::yaml::Schema YamlSchema(Settings& settings);

}  // namespace config
