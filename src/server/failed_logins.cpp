/*
 * Keeps, under one mutex, a map from source address to the failures not yet logged and the time of
 * its last line. Count adds one failure and returns a line only when the address's interval has
 * run out, so failures at 0s, 10s, 30s and 70s with a 60s interval give two lines, carrying 1 and
 * then 3.
 */
#include "server/failed_logins.h"

#include <fmt/format.h>

namespace marlquist::server {

FailedLogins::FailedLogins(std::chrono::seconds interval, std::size_t max_addresses, Clock clock)
    : interval_(interval), max_addresses_(max_addresses), clock_(std::move(clock)) {}

std::optional<std::string> FailedLogins::Count(std::string_view remote) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  std::string key(remote.empty() ? "unknown address" : remote);
  if (!entries_.contains(key) && entries_.size() >= max_addresses_) {
    // Quiet addresses with nothing left to report are dropped: their next failure is logged at
    // once, as a first one.
    std::erase_if(entries_, [&](const auto& e) {
      return e.second.unreported == 0 && now - e.second.last_line >= interval_;
    });
    // When every entry is still busy, the failure is counted on the shared "" entry.
    if (entries_.size() >= max_addresses_) key.clear();
  }
  auto [it, fresh] = entries_.try_emplace(key);
  Entry& e = it->second;
  ++e.unreported;
  if (!fresh && now - e.last_line < interval_) return std::nullopt;
  e.last_line = now;
  const std::uint64_t n = e.unreported;
  e.unreported = 0;
  return fmt::format("Failed basic auth logins from {}: {} (one line per address per {}s)",
                     key.empty() ? "other addresses" : key, n, interval_.count());
}

}  // namespace marlquist::server
