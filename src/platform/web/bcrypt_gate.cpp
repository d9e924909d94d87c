#include "platform/web/bcrypt_gate.h"

namespace marlquist::platform::web {

BcryptGate::BcryptGate(std::size_t max_waiting) : max_waiting_(max_waiting) {}

BcryptGate& BcryptGate::Shared() {
  // Never destroyed: a worker may still wait in it while the process exits.
  static auto* gate = new BcryptGate;
  return *gate;
}

std::optional<bool> BcryptGate::Run(const std::function<bool()>& run) {
  {
    std::unique_lock lock(mu_);
    if (busy_ && waiting_ >= max_waiting_) {
      ++refused_;
      return std::nullopt;
    }
    ++waiting_;
    // Each wait ends: the run in progress is bounded by its cost and wakes one waiter.
    free_.wait(lock, [this] { return !busy_; });
    --waiting_;
    busy_ = true;
  }
  // The gate opens again however the run ends.
  struct Open {
    BcryptGate& gate;
    ~Open() {
      {
        std::lock_guard lock(gate.mu_);
        gate.busy_ = false;
      }
      gate.free_.notify_one();
    }
  } open{*this};
  return run();
}

std::size_t BcryptGate::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::uint64_t BcryptGate::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

}  // namespace marlquist::platform::web
