/*
 * Holds the scrape's pool and counting until the client goes, then ends the work once. Fire and
 * both Track methods decide under the lock and act after releasing it, so a late Track acts at
 * once instead of storing.
 */
#include "metrics/scrape_abandon.h"

#include <utility>

namespace metrics {

void ScrapeAbandon::Track(std::shared_ptr<platform::mysql::Pool> pool) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      pool_ = std::move(pool);
      return;
    }
  }
  // Reached only when fired_ was set, so `pool` was not moved from.
  pool->Interrupt();
}

void ScrapeAbandon::Track(std::shared_ptr<Counting> counting) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      counting_ = std::move(counting);
      return;
    }
  }
  counting->Abandon();
}

void ScrapeAbandon::Fire() {
  std::shared_ptr<platform::mysql::Pool> pool;
  std::shared_ptr<Counting> counting;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    // Moving both out also ends this object's hold on them.
    pool = std::move(pool_);
    counting = std::move(counting_);
  }
  // The counting decides which of its connections go; before it, all do.
  if (counting) {
    counting->Abandon();
  } else if (pool) {
    pool->Interrupt();
  }
}

bool ScrapeAbandon::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

}  // namespace metrics
