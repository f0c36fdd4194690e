#include "metrics/live_scrapes.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace metrics {

namespace {

struct Live {
  std::mutex mutex;
  std::condition_variable ended;
  int scrapes = 0;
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
  ++State().scrapes;
}

LiveScrape::~LiveScrape() {
  std::lock_guard lock(State().mutex);
  if (--State().scrapes == 0) State().ended.notify_all();
}

bool Stopping() { return State().stopping.load(std::memory_order_relaxed); }

int StopScrapes(platform::Duration grace) {
  Live& live = State();
  live.stopping = true;
  std::unique_lock lock(live.mutex);
  live.ended.wait_for(lock, grace, [&live] { return live.scrapes == 0; });
  return live.scrapes;
}

}  // namespace metrics
