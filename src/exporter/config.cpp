/*
 * Maps YAML keys onto a Config and reads configuration files. LoadConfig reads, then decodes
 * through that mapping, and only logs a failure, so its caller carries on either way.
 * ReadForUnpack just fetches the text and does tell its caller what went wrong.
 */
#include "exporter/config.h"

#include <sys/stat.h>

#include "logger/logger.h"
#include "platform/core/input_file.h"

namespace exporter {
namespace {

platform::yaml::Schema LoggingSchema(logger::Config& logging) {
  platform::yaml::Schema schema;
  schema.Field("level", logging.Level)
      .Field("log_path", logging.LogPath)
      .Field("max_size", logging.MaxSize)
      .Field("max_age", logging.MaxAge);
  return schema;
}

}  // namespace

platform::yaml::Schema YamlSchema(Config& config) {
  platform::yaml::Schema schema;
  // Logging keys nest one level down, so the level is read from log.level, while port sits at the
  // top.
  schema.Field("log", LoggingSchema(config.Logging))
      .Field("address", config.Address)
      .Field("port", config.Port)
      .Field("metricsPath", config.MetricsPath);
  return schema;
}

void LoadConfig(const std::string& path, Config& common) {
  // If reading fails, decoding never starts and `common` keeps the values the caller put there.
  platform::Result<std::string> text = platform::ReadFile(path);
  if (!text) {
    logger::Errorf("Failed to read config file: {}", text.error());
    logger::Infof("Use default config");
    return;
  }
  if (platform::Result<platform::yaml::Content> decoded = platform::yaml::Decode(*text, common);
      !decoded) {
    logger::Errorf("Failed to parse config file: {}", decoded.error());
    logger::Infof("Use default config");
    return;
  }
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");
}

namespace detail {

platform::Result<std::optional<std::string>> ReadForUnpack(const std::string& path) {
  // Any failure to stat counts as missing, also a directory on the path that
  // cannot be searched.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    logger::Errorf("{} file not found", path);
    logger::Debugf("Use default config");
    return std::nullopt;
  }
  // The path passed stat, so failing to open it is returned as an error, not as a missing file.
  platform::Result<platform::InputFile> file = platform::InputFile::Open(path);
  if (!file) {
    logger::Errorf("Failed to open config file: {}", file.error());
    return platform::Fail(file.error());
  }
  platform::Result<std::string> text = file->ReadAll();
  if (!text) return platform::Fail(text.error());
  // Holds a value even for empty text, so nullopt means only that stat failed.
  return std::optional<std::string>(std::move(*text));
}

}  // namespace detail
}  // namespace exporter
