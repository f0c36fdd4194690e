#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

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

  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration-file keys of Config.
platform::yaml::Schema YamlSchema(Config& config);

// Reads and decodes the file at `path`. Errors: "failed to read config file:
// <cause>", "failed to parse YAML: <cause>". An empty file gives an empty
// Config.
[[nodiscard]] platform::Result<Config> LoadConfig(const std::string& path);

// LoadConfig on a thread of its own, never on the caller's: a file on a slow
// or stuck disk holds up only the scrapes that wait for it, not the threads
// that serve HTTP.
[[nodiscard]] boost::asio::awaitable<platform::Result<Config>> LoadConfigOnFileThread(
    std::string path);

}  // namespace metrics
