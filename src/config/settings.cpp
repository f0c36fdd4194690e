/*
 * Ties each settings key in YAML to the field of the given record that receives its value.
 */
#include "config/settings.h"

namespace config {

platform::yaml::Schema YamlSchema(Settings& settings) {
  platform::yaml::Schema schema;
  schema.Field("scrape_uri", settings.ScrapeUri).Field("insecure", settings.Insecure);
  return schema;
}

}  // namespace config
