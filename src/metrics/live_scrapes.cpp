/*
 * Keeps a process-wide register of scrapes under way and their pools. Scrapes enter and leave it
 * through the constructor and destructor of LiveScrape; StopScrapes raises the flag, interrupts
 * the pools and waits for the register to empty.
 */
#include "metrics/live_scrapes.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace metrics {

namespace {

struct Live {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_set<const LiveScrape*> scrapes;
  std::vector<std::shared_ptr<platform::mysql::Pool>> pools;  // of the scrapes, for the stop
  std::atomic<bool> stopping{false};
};

// Never destroyed: scrapes abandoned at exit may still end while static
// objects are torn down.
Live& State() {
  static Live* live = new Live;
  return *live;
}

}  // namespace

LiveScrape::LiveScrape() {
  std::lock_guard lock(State().mutex);
  State().scrapes.insert(this);
}

LiveScrape::~LiveScrape() {
  Live& live = State();
  std::lock_guard lock(live.mutex);
  if (pool_) std::erase(live.pools, pool_);
  live.scrapes.erase(this);
  if (live.scrapes.empty()) live.ended.notify_all();
}

void LiveScrape::Track(std::shared_ptr<platform::mysql::Pool> pool) {
  Live& live = State();
  {
    std::lock_guard lock(live.mutex);
    pool_ = pool;
    live.pools.push_back(pool);
    // Checked under the lock that StopScrapes holds to set the flag and copy the list: a pool is
    // either in that copy or interrupted here.
    if (!live.stopping) return;
  }
  pool->Interrupt();
}

bool Stopping() { return State().stopping.load(std::memory_order_relaxed); }

int StopScrapes(platform::Duration grace) {
  Live& live = State();
  std::vector<std::shared_ptr<platform::mysql::Pool>> pools;
  int under_way = 0;
  {
    std::lock_guard lock(live.mutex);
    live.stopping = true;
    pools = live.pools;
    under_way = static_cast<int>(live.scrapes.size());
  }
  // Runs on a copy without the lock, which ending scrapes need in their destructor.
  for (auto& pool : pools) pool->Interrupt();
  pools.clear();
  std::unique_lock lock(live.mutex);
  live.ended.wait_for(lock, grace, [&live] { return live.scrapes.empty(); });
  return under_way;
}

}  // namespace metrics
