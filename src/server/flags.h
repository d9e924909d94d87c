#pragma once
// The HTTP front end's flags: rate_limit_interval, rate_limit_size and use_ratelimit.

#include <cstdint>

#include "platform/base/duration.h"

namespace marlquist::server {

// Registers in the process-wide flag set (last of the modules).
void RegisterFlags();

// Values after a parse.
bool UseRateLimitFlag();
platform::base::Duration RateLimitIntervalFlag();
int64_t RateLimitSizeFlag();

}  // namespace marlquist::server
