#pragma once

#include "platform/core/duration.h"

namespace metrics {

// Marks one scrape as under way for as long as it lives, so that the process
// can let scrapes end, and their connections say goodbye, before it stops.
class LiveScrape {
 public:
  LiveScrape();
  ~LiveScrape();
  LiveScrape(const LiveScrape&) = delete;
  LiveScrape& operator=(const LiveScrape&) = delete;
};

// True once StopScrapes was called: scrapes under way start no further
// counts.
bool Stopping();

// Called when the process stops, after the HTTP server took its last request
// and while the io_context still runs: scrapes under way start no further
// counts, and this waits up to `grace` for every scrape to end (counts already
// running on the server finish; every connection is then closed with
// COM_QUIT). Returns how many scrapes are still under way. Blocks: call it
// from a thread that does not run the io_context.
int StopScrapes(platform::Duration grace);

}  // namespace metrics
