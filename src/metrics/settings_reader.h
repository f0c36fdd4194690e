#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "metrics/config.h"
#include "metrics/scrape_plan.h"
#include "platform/core/background_queue.h"
#include "platform/core/error.h"

namespace metrics {

class LastDecoded;
struct FileRead;

// Reads the settings for the scrapes of one collector and plans them. Safe
// for concurrent use.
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

  // Load, then PlanScrape, on a thread of its own, never on the caller's: a
  // file on a slow or stuck disk (the settings or the password file) holds up
  // only the scrapes that wait for it, not the threads that serve HTTP. The
  // thread starts with a read and ends once none has come for a while, so
  // that an idle process keeps no thread for it.
  [[nodiscard]] boost::asio::awaitable<platform::Result<ScrapePlan>> PlanOnFileThread(
      std::string path);

 private:
  std::shared_ptr<LastDecoded> last_decoded_;
  // The table filter, compiled on the file thread once for its patterns.
  std::shared_ptr<TableFilterCache> filters_;
  std::unique_ptr<platform::BackgroundQueue<FileRead>> file_thread_;
};

}  // namespace metrics
