#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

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

  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration-file keys of Config.
platform::yaml::Schema YamlSchema(Config& config);

// Reads and decodes the file at `path`; with db_password_file set, Password
// is that file's content without one trailing newline. Errors: "failed to
// read config file: <cause>", "failed to parse YAML: <cause>", a negative
// duration, both password keys set, a password file that cannot be read
// (named by its path; its content never appears in an error). An empty file
// gives an empty Config.
[[nodiscard]] platform::Result<Config> LoadConfig(const std::string& path);

// LoadConfig on a thread of its own, never on the caller's: a file on a slow
// or stuck disk holds up only the scrapes that wait for it, not the threads
// that serve HTTP.
[[nodiscard]] boost::asio::awaitable<platform::Result<Config>> LoadConfigOnFileThread(
    std::string path);

}  // namespace metrics
