/*
 * Corrects the parsed scrape URI in place and warns of insecure mode; the caller learns of a bad
 * URI only through the log.
 */
#include "config/check_options.h"

#include "config/settings.h"
#include "logger/logger.h"
#include "utils/uri_check.h"

namespace config {

void CheckOptions(std::string& scrape_uri, bool insecure) {
  // An empty URI is left as it is, with no validation and no warning.
  if (!scrape_uri.empty()) {
    if (platform::Result<void> valid = utils::ValidateURI(scrape_uri); !valid) {
      logger::Warnf("Invalid scrape uri: {}", valid.error());
      logger::Warnf("Use default scrape uri: {}", kDefaultScrapeUri);
      scrape_uri = kDefaultScrapeUri;
    }
  }
  if (insecure) logger::Warnf("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace config
