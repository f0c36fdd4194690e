#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/background_queue.h"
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

class LastDecoded;
struct FileRead;

// Reads the settings for the scrapes of one collector. Safe for concurrent use.
class SettingsReader {
 public:
  SettingsReader();
  // A read stuck on the file system is not waited for: its thread is left to
  // end with the process.
  ~SettingsReader();
  SettingsReader(const SettingsReader&) = delete;
  SettingsReader& operator=(const SettingsReader&) = delete;

  // LoadConfig, but a file whose text is the one decoded last is not decoded
  // again.
  [[nodiscard]] platform::Result<Config> Load(const std::string& path);

  // Load on a thread of its own, never on the caller's: a file on a slow or
  // stuck disk holds up only the scrapes that wait for it, not the threads
  // that serve HTTP. The thread starts with a read and ends once none has
  // come for a while, so that an idle process keeps no thread for it.
  [[nodiscard]] boost::asio::awaitable<platform::Result<Config>> LoadOnFileThread(std::string path);

 private:
  std::shared_ptr<LastDecoded> last_decoded_;
  std::unique_ptr<platform::BackgroundQueue<FileRead>> file_thread_;
};

}  // namespace metrics
