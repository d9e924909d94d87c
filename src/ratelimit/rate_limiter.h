#pragma once
// RateLimiter: a token bucket that refills itself. It starts full with `size` tokens; a refill
// thread adds one token per interval and drops that tick's token when the bucket is full. A
// refill thread that falls behind never catches up on missed ticks, so on average at most one
// token arrives per interval. Any thread may call Get at any time: taking and putting are
// lock-free and never wait, and two callers never receive the same token.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace marlquist::ratelimit {

// Codes of the three fixed errors.
inline constexpr int kErrSize = 2001;
inline constexpr int kErrInterval = 2002;
inline constexpr int kErrRateLimited = 2003;

// "limit must be greater than zero": the bucket size is not positive.
const platform::base::Error& ErrSize();
// "invalid limit": the refill interval is not positive.
const platform::base::Error& ErrInterval();
// "rate limited": no token left.
const platform::base::Error& ErrRateLimited();

class RateLimiter {
 public:
  // A full bucket without a refill thread (tests refill it by hand). The program uses
  // NewRateLimiter, which checks the values and starts the thread.
  RateLimiter(platform::base::Duration interval, int64_t size);
  // Stops the refill thread, if any.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token without waiting; ErrRateLimited() when the bucket is empty.
  platform::base::Status Get();

  // What one tick does: puts one token unless the bucket is full. Returns whether it did.
  // The refill thread calls it; tests may too.
  bool Refill();

  // Tokens in the bucket right now, between 0 and the size.
  int64_t Available() const { return tokens_.load(std::memory_order_acquire); }
  int64_t Size() const { return size_; }

  // Ends the refill thread and waits for it. The process never does this; tests do.
  void Stop();

 private:
  friend platform::base::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(
      platform::base::Duration, int64_t);
  void Start();
  void startRefreshTokens();

  const int64_t size_;
  const platform::base::Duration limit_;
  std::atomic<int64_t> tokens_;

  std::mutex stopMu_;  // guards stop_ for the refill thread's timed wait; Get never takes it
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread refill_;
};

// Checks the size first, then the interval; builds a full bucket and starts its refill
// thread with SIGINT and SIGTERM blocked, so that only the signal watcher receives them.
platform::base::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(
    platform::base::Duration interval, int64_t size);

}  // namespace marlquist::ratelimit
