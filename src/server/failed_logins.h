#pragma once
// Counts failed basic auth logins per source address and says when a log line is due: one per
// address per interval, carrying how many failed since the previous one, so that a guessing
// attack shows in the log without flooding it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace marlquist::server {

inline constexpr std::chrono::seconds kFailedLoginInterval{60};
// Addresses followed at once; failures from further ones are counted together.
inline constexpr std::size_t kMaxFailedLoginAddresses = 1024;

class FailedLogins {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit FailedLogins(std::chrono::seconds interval = kFailedLoginInterval,
                        std::size_t max_addresses = kMaxFailedLoginAddresses,
                        Clock clock = std::chrono::steady_clock::now);

  // Counts one failure from `remote`. Gives the line to log when one is due: at an address's
  // first failure, and at its first failure an interval or more after its last line. Failures
  // in between are carried by that next line. Safe for concurrent use.
  std::optional<std::string> Count(std::string_view remote);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last_line;
    std::uint64_t unreported = 0;
  };

  const std::chrono::seconds interval_;
  const std::size_t max_addresses_;
  const Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_; "" holds the overflow
};

}  // namespace marlquist::server
