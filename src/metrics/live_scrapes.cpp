/*
 * Registers each running scrape and its pool under one mutex, so that a stop can interrupt the
 * pools and wait for the last scrape to leave. A LiveScrape enters in its constructor and leaves
 * in its destructor, where the last one out wakes the waiting stops. Stop and Track both take the
 * lock, so a pool is interrupted whichever of them comes first.
 */
#include "metrics/live_scrapes.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace metrics {

namespace asio = boost::asio;

asio::awaitable<size_t> LiveScrapes::Stop(platform::Duration grace) {
  std::vector<std::shared_ptr<platform::mysql::Pool>> pools;
  std::shared_ptr<platform::OneShot<bool>> ended;
  size_t under_way = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pools = pools_;
    under_way = scrapes_.size();
    if (under_way > 0) {
      ended = std::make_shared<platform::OneShot<bool>>();
      ended_.push_back(ended);
    }
  }
  // Works on copies outside the lock, which a scrape ending meanwhile needs for its destructor.
  for (auto& pool : pools) pool->Interrupt();
  pools.clear();
  if (!ended) co_return 0;
  // Whichever comes first, the last scrape's end or the timer, wakes the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  // Cancelling the timer also runs this handler, so `ended` can be Set twice.
  timer.async_wait([ended](const boost::system::error_code&) { ended->Set(false); });
  (void)co_await ended->Wait();
  timer.cancel();
  co_return under_way;
}

size_t LiveScrapes::UnderWay() const {
  std::lock_guard lock(mutex_);
  return scrapes_.size();
}

LiveScrape::LiveScrape(LiveScrapes& scrapes) : scrapes_(scrapes) {
  std::lock_guard lock(scrapes_.mutex_);
  scrapes_.scrapes_.insert(this);
}

LiveScrape::~LiveScrape() {
  std::lock_guard lock(scrapes_.mutex_);
  if (pool_) std::erase(scrapes_.pools_, pool_);
  scrapes_.scrapes_.erase(this);
  if (!scrapes_.scrapes_.empty()) return;
  for (auto& ended : scrapes_.ended_) ended->Set(true);
  scrapes_.ended_.clear();
}

void LiveScrape::Track(std::shared_ptr<platform::mysql::Pool> pool) {
  {
    std::lock_guard lock(scrapes_.mutex_);
    pool_ = pool;
    scrapes_.pools_.push_back(pool);
    if (!scrapes_.Stopping()) return;
  }
  pool->Interrupt();
}

}  // namespace metrics
