#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/one_shot.h"
#include "platform/mysql/pool.h"

namespace metrics {

class LiveScrape;

// The scrapes of one collector under way, so that the process can cut them
// short, and wait briefly for them to end, when it stops. Safe for
// concurrent use.
class LiveScrapes {
 public:
  // True once Stop was called: scrapes under way start no further counts.
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Called when the process stops, once the HTTP server took its last
  // request or gave up waiting, while the io_context still runs: scrapes
  // under way start no further counts and the work on their connections ends
  // at once (Pool::Interrupt: a count waiting on the server fails now and its
  // connection is closed without a word; free connections are closed with
  // COM_QUIT as each scrape closes its pool). Then waits, without holding a
  // thread, up to `grace` for the scrapes to end. Returns how many scrapes
  // were under way when it was called, that is how many were cut short.
  boost::asio::awaitable<size_t> Stop(platform::Duration grace);

  // How many scrapes are under way.
  size_t UnderWay() const;

 private:
  friend class LiveScrape;

  mutable std::mutex mutex_;
  std::unordered_set<const LiveScrape*> scrapes_;
  std::vector<std::shared_ptr<platform::mysql::Pool>> pools_;  // of the scrapes, for the stop
  std::atomic<bool> stopping_{false};
  // One for each Stop that waits: set once no scrape is left.
  std::vector<std::shared_ptr<platform::OneShot<bool>>> ended_;
};

// Marks one scrape as under way in `scrapes` for as long as it lives.
// `scrapes` must outlive it.
class LiveScrape {
 public:
  explicit LiveScrape(LiveScrapes& scrapes);
  ~LiveScrape();
  LiveScrape(const LiveScrape&) = delete;
  LiveScrape& operator=(const LiveScrape&) = delete;

  // The scrape's pool, interrupted when the process stops (at once, when the
  // stop has already begun). Held until this object goes.
  void Track(std::shared_ptr<platform::mysql::Pool> pool);

 private:
  LiveScrapes& scrapes_;
  std::shared_ptr<platform::mysql::Pool> pool_;
};

}  // namespace metrics
