#include "server/flags.h"

#include <cstdio>
#include <cstdlib>

#include "platform/flags/command_line.h"

namespace marlquist::server {

namespace {

namespace flags = platform::flags;

struct Registered {
  flags::Flag* interval = nullptr;
  flags::Flag* size = nullptr;
  flags::Flag* use = nullptr;
};

Registered& Get() {
  static Registered r;
  return r;
}

const flags::Flag& Need(const flags::Flag* f) {
  if (f == nullptr) {
    std::fputs("rate-limit flags read before RegisterFlags\n", stderr);
    std::abort();
  }
  return *f;
}

}  // namespace

void RegisterFlags() {
  flags::FlagSet& set = flags::CommandLine();
  Get().interval =
      &set.Add("rate_limit_interval", flags::Type::kDuration, "rate limit interval").Default("1s");
  Get().size = &set.Add("rate_limit_size", flags::Type::kInteger, "rate limit size").Default("100");
  Get().use = &set.Add("use_ratelimit", flags::Type::kBool, "use rate limit");
}

bool UseRateLimitFlag() {
  return Need(Get().use).boolean();
}

platform::base::Duration RateLimitIntervalFlag() {
  return Need(Get().interval).duration();
}

int64_t RateLimitSizeFlag() {
  return Need(Get().size).integer();
}

}  // namespace marlquist::server
