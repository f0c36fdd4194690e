#pragma once

#include <memory>

#include "ratelimit/rate_limiter.h"
#include "server/request.h"

namespace server {

// The metrics route's admission step: a request that finds a token goes on;
// one that finds none is refused at once with 429 "rate limited".
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace server
