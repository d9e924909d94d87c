#pragma once
// The rate-limit step of the metrics path's middleware chain.

#include <cstdint>
#include <memory>

#include "platform/base/duration.h"
#include "ratelimit/rate_limiter.h"
#include "server/request.h"

namespace marlquist::server {

// Logs the two set-up lines (info "ratelimit middleware init", debug with the flag values
// `interval` and `size`) and returns the step: it takes a token per request, or refuses the
// request with 429 and the body "rate limited". With no bucket (the flags were refused) every
// request passes. Called once during set-up; the step runs on any connection thread.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> bucket,
                      platform::base::Duration interval, int64_t size);

}  // namespace marlquist::server
