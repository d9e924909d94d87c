#include "server/ratelimit_step.h"

#include <utility>

#include "logger/logger.h"

namespace marlquist::server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> bucket,
                      platform::base::Duration interval, int64_t size) {
  MQ_INFOF("ratelimit middleware init");
  MQ_DEBUGF("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
            platform::base::FormatDuration(interval), size);
  // Without a bucket the step stands aside: the flags' error was logged at start-up, and
  // refusing every scrape would silence all monitoring over a limiter setting.
  if (!bucket) return [](Request&) {};
  return [bucket = std::move(bucket)](Request& req) {
    auto token = bucket->Get();
    if (token) return;
    req.Error = token.error();
    req.Fail(429);
  };
}

}  // namespace marlquist::server
