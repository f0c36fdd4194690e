#include "metrics/config.h"

#include "platform/yaml/input_file.h"

namespace metrics {

platform::yaml::Schema YamlSchema(Config& config) {
  platform::yaml::Schema schema;
  schema.Field("db_host", config.Host)
      .Field("db_port", config.Port)
      .Field("db_username", config.Username)
      .Field("db_password", config.Password)
      .Field("db_name", config.DBName)
      .Field("db_max_connections", config.MaxConnections);
  return schema;
}

platform::Result<Config> LoadConfig(const std::string& path) {
  platform::Result<std::string> text = platform::yaml::ReadFile(path);
  if (!text) return platform::Fail(text.error().Wrap("failed to read config file"));
  Config config;
  if (platform::Result<platform::yaml::Content> decoded = platform::yaml::Decode(*text, config);
      !decoded) {
    return platform::Fail(decoded.error().Wrap("failed to parse YAML"));
  }
  return config;
}

}  // namespace metrics
