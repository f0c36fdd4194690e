/*
 * Builds the admission step as a closure that shares ownership of the limiter, which therefore
 * lives as long as any copy of the step.
 */
#include "server/ratelimit_step.h"

#include "logger/logger.h"
#include "server/options.h"

namespace server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  logger::Infof("ratelimit middleware init");
  logger::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                 platform::FormatDuration(RateLimitIntervalOption()), RateLimitSizeOption());
  return [limiter = std::move(limiter)](Request& request) {
    if (limiter->TryTake()) return;
    // Error has to be set before Fail, which takes the body from it.
    request.Error = ratelimit::ErrRateLimited();
    request.Fail(429);
  };
}

}  // namespace server
