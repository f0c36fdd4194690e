#pragma once

// The common configuration record and the two ways the configuration file
// reaches a record: LoadConfig overlays it on the common configuration and
// never fails; Unpack fills any other record and reports what went wrong.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "logger/config.h"
#include "platform/core/error.h"
#include "platform/yaml/decoder.h"

namespace exporter {

// The common configuration: logging, listen address and port, metrics path.
struct Config {
  logger::Config Logging{};   // "log"
  std::string Address{};      // "address"
  int64_t Port = 0;           // "port"; not range-checked here, listening reports it
  std::string MetricsPath{};  // "metricsPath"

  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in defaults, which the configuration file overlays.
inline const Config kDefaultConfig{
    .Logging = {.Level = "debug",
                .LogPath = "/var/log/exporter.log",
                .MaxSize = "10MB",
                .MaxAge = std::chrono::hours(168)},
    .Address = "127.0.0.1",
    .Port = 8080,
    .MetricsPath = "/metrics",
};

// The configuration-file keys of Config; "log" holds the logging keys.
platform::yaml::Schema YamlSchema(Config& config);

// Overlays the file at `path` on `common`. A file that cannot be read or does
// not decode is logged and leaves `common` as it was; an empty file applies
// nothing.
void LoadConfig(const std::string& path, Config& common);

namespace detail {
// The file-handling half of Unpack: the file's text, or no value when the
// file does not exist (logged; not an error), or the open or read error.
[[nodiscard]] platform::Result<std::optional<std::string>> ReadForUnpack(const std::string& path);
}  // namespace detail

// Decodes the first document of the file at `path` into `record`, all or
// nothing. A missing file is logged and leaves the record alone; a file that
// cannot be opened or read, holds no document ("EOF") or does not decode is
// returned as the error, the record unchanged.
template <platform::yaml::Decodable T>
[[nodiscard]] platform::Result<void> Unpack(const std::string& path, T& record) {
  platform::Result<std::optional<std::string>> text = detail::ReadForUnpack(path);
  if (!text) return platform::Fail(text.error());
  if (!text->has_value()) return {};
  platform::Result<platform::yaml::Content> decoded = platform::yaml::Decode(**text, record);
  if (!decoded) return platform::Fail(decoded.error());
  if (*decoded == platform::yaml::Content::kEmpty) return platform::Fail("EOF");
  return {};
}

}  // namespace exporter
