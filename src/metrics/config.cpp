#include "metrics/config.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/core/background_queue.h"
#include "platform/core/duration.h"
#include "platform/core/input_file.h"
#include "platform/core/one_shot.h"

namespace metrics {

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
      .Field("db_password_file", config.PasswordFile);
  return schema;
}

// The file is read at every scrape, but it rarely changes between two, and
// decoding it is most of the CPU an idle scrape costs. The same bytes decode
// to the same settings, so the last file decoded is kept with its result; an
// edit is a new text and is decoded at the next scrape as before.
class LastDecoded {
 public:
  platform::Result<Config> Decode(std::string_view text) {
    {
      std::lock_guard lock(mutex_);
      if (last_ && last_->text == text) return last_->config;
    }
    platform::Result<Config> config = decode(text);
    if (!config) return config;
    std::lock_guard lock(mutex_);
    last_.emplace(Entry{std::string(text), *config});
    return config;
  }

  static platform::Result<Config> decode(std::string_view text) {
    Config config;
    if (platform::Result<platform::yaml::Content> decoded = platform::yaml::Decode(text, config);
        !decoded) {
      return platform::Fail(decoded.error().Wrap("failed to parse YAML"));
    }
    return config;
  }

 private:
  struct Entry {
    std::string text;
    Config config;
  };
  std::mutex mutex_;
  std::optional<Entry> last_;
};

struct FileRead {
  std::function<void()> run;
  size_t size() const { return 1; }
};

namespace {

// The checks and the password file, after the decoding.
platform::Result<Config> finish(Config config) {
  for (const auto& [key, value] : {std::pair{"db_count_timeout", config.CountTimeout},
                                   std::pair{"db_count_reuse", config.CountReuse}}) {
    if (value < platform::Duration::zero()) {
      return platform::Fail("invalid {} {}: must be 0 or more", key,
                            platform::FormatDuration(value));
    }
  }
  if (!config.PasswordFile.empty()) {
    if (!config.Password.empty()) {
      return platform::Fail("db_password and db_password_file are both set: set only one");
    }
    // The cause names the path and the step that failed, never any content.
    platform::Result<std::string> secret = platform::ReadFile(config.PasswordFile);
    if (!secret) return platform::Fail(secret.error().Wrap("failed to read db_password_file"));
    if (secret->ends_with("\r\n")) {
      secret->resize(secret->size() - 2);
    } else if (secret->ends_with('\n')) {
      secret->pop_back();
    }
    config.Password = std::move(*secret);
  }
  return config;
}

platform::Result<std::string> readText(const std::string& path) {
  platform::Result<std::string> text = platform::ReadFile(path);
  if (!text) return platform::Fail(text.error().Wrap("failed to read config file"));
  return text;
}

}  // namespace

platform::Result<Config> LoadConfig(const std::string& path) {
  platform::Result<std::string> text = readText(path);
  if (!text) return platform::Fail(text.error());
  platform::Result<Config> decoded = LastDecoded::decode(*text);
  if (!decoded) return decoded;
  return finish(std::move(*decoded));
}

SettingsReader::SettingsReader()
    : last_decoded_(std::make_shared<LastDecoded>()),
      file_thread_(std::make_unique<platform::BackgroundQueue<FileRead>>(
          [](FileRead& read) { read.run(); },
          platform::BackgroundQueue<FileRead>::Limits{.idle = std::chrono::seconds(30)})) {}

SettingsReader::~SettingsReader() {
  // The reads hold what they use, never this reader.
  if (!file_thread_->Flush(std::chrono::milliseconds(100))) (void)file_thread_.release();
}

namespace {

platform::Result<Config> loadWith(LastDecoded& last_decoded, const std::string& path) {
  platform::Result<std::string> text = readText(path);
  if (!text) return platform::Fail(text.error());
  platform::Result<Config> decoded = last_decoded.Decode(*text);
  if (!decoded) return decoded;
  return finish(std::move(*decoded));
}

}  // namespace

platform::Result<Config> SettingsReader::Load(const std::string& path) {
  return loadWith(*last_decoded_, path);
}

boost::asio::awaitable<platform::Result<Config>> SettingsReader::LoadOnFileThread(
    std::string path) {
  auto loaded = std::make_shared<platform::OneShot<platform::Result<Config>>>();
  // The read holds what it needs: the reader may go while it is stuck.
  FileRead read{
      [last_decoded = last_decoded_, loaded, path] { loaded->Set(loadWith(*last_decoded, path)); }};
  if (!file_thread_->TryPush(std::move(read))) {
    // The reads before have been stuck on the file system for a while; this
    // one would only join them.
    co_return platform::Fail(platform::ErrorCode::kIo,
                             "failed to read config file: open {}: the file reads before are stuck",
                             path);
  }
  co_return co_await loaded->Wait();
}

}  // namespace metrics
