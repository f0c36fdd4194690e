#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/yaml/decoder.h"

namespace metrics {

// The database settings, read from the configuration file at every scrape.
// Absent keys stay empty (0 for the numbers); there are no defaults.
struct Config {
  std::string Host{};          // "db_host"
  int64_t Port = 0;            // "db_port"
  std::string Username{};      // "db_username"
  std::string Password{};      // "db_password"
  std::string DBName{};        // "db_name"
  int64_t MaxConnections = 0;  // "db_max_connections": 0 means no limit

  // Optional counting controls; left out, the counts are made as without them.
  platform::Duration CountTimeout{};  // "db_count_timeout": 0 means no limit
  platform::Duration CountReuse{};    // "db_count_reuse": 0 means never
  std::string TablesInclude{};        // "db_tables_include": empty means every table
  std::string TablesExclude{};        // "db_tables_exclude": empty means none
  std::string PasswordFile{};         // "db_password_file"; Password then comes from it
  int64_t count_batch = 0;            // "db_count_batch": 0 means one table per statement
  // "db_connection_keep": how long connections stay logged in for the next
  // scrape; 0 means every scrape logs in anew.
  platform::Duration connection_keep{};
  // Several schemas in one scrape, instead of the one of DBName.
  std::vector<std::string> db_names{};  // "db_names"
  std::string db_names_include{};       // "db_names_include": a pattern of whole schema names

  // Optional TLS to the server; left out, every connection is plain TCP.
  std::string tls_mode{};         // "db_tls_mode": disabled, required, verify_ca, verify_identity
  std::string tls_ca_file{};      // "db_tls_ca_file": empty means the system's store
  std::string tls_cert_file{};    // "db_tls_cert_file": the client's certificate
  std::string tls_key_file{};     // "db_tls_key_file": its private key
  std::string tls_server_name{};  // "db_tls_server_name": empty means db_host

  // Optional: the server's Unix socket instead of TCP to db_host:db_port.
  std::string socket{};  // "db_socket"

  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration-file keys of Config.
platform::yaml::Schema YamlSchema(Config& config);

// Reads and decodes the file at `path`, as it is: the keys are checked, and
// the password file read, by PlanScrape. Errors: "failed to read config
// file: <cause>", "failed to parse YAML: <cause>". An empty file gives an
// empty Config.
[[nodiscard]] platform::Result<Config> LoadConfig(const std::string& path);

// Decodes a file's text as LoadConfig does. Error: "failed to parse YAML:
// <cause>".
[[nodiscard]] platform::Result<Config> DecodeConfig(std::string_view text);

// Reads the file at `path`. Error: "failed to read config file: <cause>".
[[nodiscard]] platform::Result<std::string> ReadConfigText(const std::string& path);

}  // namespace metrics
