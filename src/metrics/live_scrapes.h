#pragma once

#include <memory>

#include "platform/core/duration.h"
#include "platform/mysql/pool.h"

namespace metrics {

// Marks one scrape as under way for as long as it lives, so that the process
// can cut scrapes short, and wait briefly for them to end, when it stops.
class LiveScrape {
 public:
  LiveScrape();
  ~LiveScrape();
  LiveScrape(const LiveScrape&) = delete;
  LiveScrape& operator=(const LiveScrape&) = delete;

  // The scrape's pool, interrupted when the process stops (at once, when the
  // stop has already begun). Held until this object goes.
  void Track(std::shared_ptr<platform::mysql::Pool> pool);

 private:
  std::shared_ptr<platform::mysql::Pool> pool_;
};

// True once StopScrapes was called: scrapes under way start no further
// counts.
bool Stopping();

// Called when the process stops, once the HTTP server took its last request
// or gave up waiting, while the io_context still runs: scrapes under way
// start no further counts and the work on their connections ends at once
// (Pool::Interrupt: a count waiting on the server fails now and its
// connection is closed without a word; free connections are closed with
// COM_QUIT as each scrape closes its pool). Then waits up to `grace` for the
// scrapes to end. Returns how many scrapes were under way when it was
// called, that is how many were cut short. Blocks: call it from a thread that
// does not run the io_context.
int StopScrapes(platform::Duration grace);

}  // namespace metrics
