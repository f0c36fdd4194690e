#include "metrics/settings_reader.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/core/one_shot.h"

namespace metrics {

// The file is read at every scrape, but it rarely changes between two, and
// decoding it is most of the CPU an idle scrape costs. The same bytes decode
// to the same settings, so the last file decoded is kept with its result; an
// edit is a new text and is decoded at the next scrape as before.
class LastDecoded {
 public:
  platform::Result<Config> Load(const std::string& path) {
    platform::Result<std::string> text = ReadConfigText(path);
    if (!text) return platform::Fail(text.error());
    {
      std::lock_guard lock(mutex_);
      if (last_ && last_->text == *text) return last_->config;
    }
    platform::Result<Config> config = DecodeConfig(*text);
    if (!config) return config;
    std::lock_guard lock(mutex_);
    last_.emplace(Entry{std::move(*text), *config});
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

SettingsReader::SettingsReader()
    : last_decoded_(std::make_shared<LastDecoded>()),
      filters_(std::make_shared<TableFilterCache>()),
      file_thread_(std::make_unique<platform::BackgroundQueue<FileRead>>(
          [](FileRead& read) { read.run(); },
          platform::BackgroundQueue<FileRead>::Limits{.idle = std::chrono::seconds(30)})) {}

SettingsReader::~SettingsReader() {
  // The reads hold what they use, never this reader.
  if (!file_thread_->Flush(std::chrono::milliseconds(100))) (void)file_thread_.release();
}

platform::Result<Config> SettingsReader::Load(const std::string& path) {
  return last_decoded_->Load(path);
}

boost::asio::awaitable<platform::Result<ScrapePlan>> SettingsReader::PlanOnFileThread(
    std::string path) {
  auto planned = std::make_shared<platform::OneShot<platform::Result<ScrapePlan>>>();
  FileRead read{[last_decoded = last_decoded_, filters = filters_, planned, path] {
    platform::Result<Config> config = last_decoded->Load(path);
    planned->Set(config ? PlanScrape(*config, filters.get()) : platform::Fail(config.error()));
  }};
  if (!file_thread_->TryPush(std::move(read))) {
    // The reads before have been stuck on the file system for a while; this
    // one would only join them.
    co_return platform::Fail(platform::ErrorCode::kIo,
                             "failed to read config file: open {}: the file reads before are stuck",
                             path);
  }
  co_return co_await planned->Wait();
}

}  // namespace metrics
