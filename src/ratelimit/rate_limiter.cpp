#include "ratelimit/rate_limiter.h"

#include <chrono>
#include <limits>

#include "platform/base/thread.h"

namespace marlquist::ratelimit {

using platform::base::Duration;
using platform::base::Error;
using platform::base::Status;

const Error& ErrSize() {
  static const Error e("limit must be greater than zero", kErrSize);
  return e;
}

const Error& ErrInterval() {
  static const Error e("invalid limit", kErrInterval);
  return e;
}

const Error& ErrRateLimited() {
  static const Error e("rate limited", kErrRateLimited);
  return e;
}

RateLimiter::RateLimiter(Duration interval, int64_t size)
    : size_(size), limit_(interval), tokens_(size) {}

RateLimiter::~RateLimiter() {
  Stop();
}

Status RateLimiter::Get() {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return {};
  }
  return ErrRateLimited();
}

bool RateLimiter::Refill() {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < size_) {
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void RateLimiter::Start() {
  refill_ = platform::base::StartThreadWithStopSignalsBlocked([this] { startRefreshTokens(); });
}

void RateLimiter::Stop() {
  {
    std::lock_guard lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (refill_.joinable()) refill_.join();
}

void RateLimiter::startRefreshTokens() {
  using Clock = std::chrono::steady_clock;
  const Duration period = limit_;
  // Ticks fall on a fixed grid from the start; the first comes one interval after it.
  const auto grid = Clock::now();
  const auto limit = Clock::time_point::max() - grid;
  int64_t k = 1;
  std::unique_lock lock(stopMu_);
  for (;;) {
    // An interval too long to reach is a ticker that never fires.
    const bool reachable = period.count() <= limit.count() / k;
    const auto next = reachable ? grid + period * k : Clock::time_point::max();
    if (reachable) {
      if (stopCv_.wait_until(lock, next, [this] { return stop_; })) return;
    } else {
      stopCv_.wait(lock, [this] { return stop_; });
      return;
    }
    Refill();
    // Ticks missed while this thread was late are dropped, not delivered: the next one is the
    // first grid point after now.
    const auto late = Clock::now() - next;
    k += 1 + late / period;
  }
}

platform::base::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval,
                                                                    int64_t size) {
  if (size <= 0) return ErrSize();
  if (interval <= Duration::zero()) return ErrInterval();
  auto bucket = std::make_shared<RateLimiter>(interval, size);
  bucket->Start();
  return bucket;
}

}  // namespace marlquist::ratelimit
