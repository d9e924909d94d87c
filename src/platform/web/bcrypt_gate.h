#pragma once
// One bcrypt run at a time, with a short line of waiting runs and a quick refusal beyond it.
// A bcrypt run holds a core for tens to hundreds of milliseconds; run side by side for every
// guessing client, they starve the scrapes the exporter exists for.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace marlquist::platform::web {

// How many runs may wait behind the one in progress before more are refused.
inline constexpr std::size_t kMaxWaitingBcryptRuns = 4;

class BcryptGate {
 public:
  explicit BcryptGate(std::size_t max_waiting = kMaxWaitingBcryptRuns);
  BcryptGate(const BcryptGate&) = delete;
  BcryptGate& operator=(const BcryptGate&) = delete;

  // The process's gate, which every checker uses unless given its own.
  static BcryptGate& Shared();

  // Runs `run` once no other run is in progress and gives its result, or nothing, at once,
  // when `max_waiting` runs are already waiting.
  std::optional<bool> Run(const std::function<bool()>& run);

  std::size_t Waiting() const;
  // Runs refused because the line was full, since the gate was made.
  std::uint64_t Refused() const;

 private:
  const std::size_t max_waiting_;
  mutable std::mutex mu_;
  std::condition_variable free_;
  bool busy_ = false;          // guarded by mu_
  std::size_t waiting_ = 0;    // guarded by mu_
  std::uint64_t refused_ = 0;  // guarded by mu_
};

}  // namespace marlquist::platform::web
