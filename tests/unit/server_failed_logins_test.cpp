#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/failed_logins.h"

namespace marlquist::server {
namespace {

using std::chrono::seconds;

// A sequence of failures on a fake clock: which of them give a line, and what it says.
TEST(FailedLogins, OneLinePerAddressPerInterval) {
  std::chrono::steady_clock::time_point now{};
  FailedLogins log(seconds(60), 2, [&] { return now; });
  const struct {
    int at;  // seconds on the fake clock
    const char* remote;
    const char* line;  // nullptr: none due
  } steps[] = {
      {0, "192.0.2.1", "Failed basic auth logins from 192.0.2.1: 1 (one line per address per 60s)"},
      {1, "192.0.2.1", nullptr},
      {59, "192.0.2.1", nullptr},
      {5, "2001:db8::1",
       "Failed basic auth logins from 2001:db8::1: 1 (one line per address per 60s)"},
      {60, "192.0.2.1",
       "Failed basic auth logins from 192.0.2.1: 3 (one line per address per 60s)"},
      // The table holds two addresses, both with a line under a minute old: a third is counted
      // with the other addresses.
      {61, "198.51.100.7",
       "Failed basic auth logins from other addresses: 1 (one line per address per 60s)"},
      {62, "198.51.100.8", nullptr},
      // Quiet addresses with nothing left to report make room; the others' count carries on.
      {121, "198.51.100.9",
       "Failed basic auth logins from 198.51.100.9: 1 (one line per address per 60s)"},
      {122, "198.51.100.10",
       "Failed basic auth logins from other addresses: 2 (one line per address per 60s)"},
  };
  for (const auto& s : steps) {
    now = std::chrono::steady_clock::time_point{} + seconds(s.at);
    const std::optional<std::string> got = log.Count(s.remote);
    EXPECT_EQ(got.value_or("(none)"), s.line ? s.line : "(none)") << s.at << " " << s.remote;
  }
}

}  // namespace
}  // namespace marlquist::server
