/*
 * Turns the configuration file into a Config in two steps, reading the text and decoding it, which
 * LoadConfig chains and callers can also run apart. Each step puts its own prefix on its error, so
 * a message tells which of the two failed.
 */
#include "metrics/config.h"

#include "platform/core/input_file.h"
#include "platform/yaml/decoder.h"

namespace metrics {

// Pairs each key with a member of the `config` passed in; a setting added to Config needs its own
// entry here too.
platform::yaml::Schema YamlSchema(Config& config) {
  platform::yaml::Schema schema;
  schema.Field("db_host", config.Host)
      .Field("db_port", config.Port)
      .Field("db_username", config.Username)
      .Field("db_password", config.Password)
      .Field("db_name", config.DBName)
      .Field("db_max_connections", config.MaxConnections)
      .Field("db_count_timeout", config.CountTimeout)
      .Field("db_count_reuse", config.CountReuse)
      .Field("db_tables_include", config.TablesInclude)
      .Field("db_tables_exclude", config.TablesExclude)
      .Field("db_password_file", config.PasswordFile)
      .Field("db_tls_mode", config.tls_mode)
      .Field("db_tls_ca_file", config.tls_ca_file)
      .Field("db_tls_cert_file", config.tls_cert_file)
      .Field("db_tls_key_file", config.tls_key_file)
      .Field("db_tls_server_name", config.tls_server_name)
      .Field("db_socket", config.socket)
      .Field("db_names", config.db_names)
      .Field("db_names_include", config.db_names_include)
      .Field("db_count_batch", config.count_batch)
      .Field("db_connection_keep", config.connection_keep);
  return schema;
}

platform::Result<std::string> ReadConfigText(const std::string& path) {
  platform::Result<std::string> text = platform::ReadFile(path);
  if (!text) return platform::Fail(text.error().Wrap("failed to read config file"));
  return text;
}

platform::Result<Config> DecodeConfig(std::string_view text) {
  // Fresh for each call, so a key removed from the file doesn't keep its value from an earlier
  // decoding.
  Config config;
  // The values land in `config`; the returned Content is only tested for failure.
  if (platform::Result<platform::yaml::Content> decoded = platform::yaml::Decode(text, config);
      !decoded) {
    return platform::Fail(decoded.error().Wrap("failed to parse YAML"));
  }
  return config;
}

platform::Result<Config> LoadConfig(const std::string& path) {
  platform::Result<std::string> text = ReadConfigText(path);
  // Passed on unwrapped, since ReadConfigText has already added the prefix.
  if (!text) return platform::Fail(text.error());
  return DecodeConfig(*text);
}

}  // namespace metrics
