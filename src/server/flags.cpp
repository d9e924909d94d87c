/*
 * Declares the three rate-limit flags as handles and reads their parsed values back through plain
 * getters.
 */
#include "server/flags.h"

#include "platform/flags/command_line.h"
#include "platform/flags/handle.h"

namespace marlquist::server {

namespace {

namespace base = platform::base;
namespace flags = platform::flags;

// constinit makes the handles initialised statically, before any dynamic initialisation runs.
constinit flags::Handle<base::Duration> interval("rate_limit_interval");
constinit flags::Handle<int64_t> size("rate_limit_size");
constinit flags::Handle<bool> use("use_ratelimit");

}  // namespace

void RegisterFlags() {
  flags::FlagSet& set = flags::CommandLine();
  interval.Add(set, "rate limit interval").Default("1s");
  size.Add(set, "rate limit size").Default("100");
  // Unlike the other two, this flag gets no default here.
  use.Add(set, "use rate limit");
}

bool UseRateLimitFlag() {
  return use.value();
}

platform::base::Duration RateLimitIntervalFlag() {
  return interval.value();
}

int64_t RateLimitSizeFlag() {
  return size.value();
}

}  // namespace marlquist::server
