#pragma once

#include <memory>
#include <mutex>

#include "metrics/count_worker.h"
#include "platform/mysql/pool.h"

namespace metrics {

// What one scrape does when its client goes before the answer: before the
// counting starts, the work on its pool's connections (the ping, the
// listing) ends at once; once it has started, the counting is abandoned
// (Counting::Abandon), so that only counts another scrape waits for go on.
// Safe for concurrent use.
class ScrapeAbandon {
 public:
  // The scrape's pool, interrupted when the client goes before the counting.
  void Track(std::shared_ptr<platform::mysql::Pool> pool);
  // The scrape's counting, abandoned at once when the client has gone.
  void Track(std::shared_ptr<Counting> counting);

  // The client has gone.
  void Fire();
  bool fired() const;

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::shared_ptr<platform::mysql::Pool> pool_;
  std::shared_ptr<Counting> counting_;
};

}  // namespace metrics
