#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "ratelimit/rate_limiter.h"

namespace marlquist::ratelimit {
namespace {

using namespace std::chrono_literals;
using platform::base::Duration;

TEST(NewRateLimiter, RefusesBadValuesSizeFirst) {
  struct Case {
    Duration interval;
    int64_t size;
    const char* error;
  };
  const Case cases[] = {
      {1s, 0, "limit must be greater than zero"},
      {1s, -3, "limit must be greater than zero"},
      {Duration(0), 0, "limit must be greater than zero"},
      {-1s, -1, "limit must be greater than zero"},
      {Duration(0), 5, "invalid limit"},
      {-1ms, 5, "invalid limit"},
  };
  for (const auto& c : cases) {
    auto got = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(got.ok()) << c.size;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_TRUE(NewRateLimiter(1ns, 1).ok());
  EXPECT_TRUE(NewRateLimiter(Duration::max(), 1).ok());  // a tick that never comes
}

// Without the refill thread the bucket is driven tick by tick.
TEST(RateLimiter, BurstThenOneTokenPerTickNeverAboveSize) {
  RateLimiter bucket(1s, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Get().ok()) << i;
  auto refused = bucket.Get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "rate limited");
  EXPECT_TRUE(refused.error().Is(kErrRateLimited));

  EXPECT_TRUE(bucket.Refill());
  EXPECT_TRUE(bucket.Get().ok());
  EXPECT_FALSE(bucket.Get().ok());

  for (int i = 0; i < 10; ++i) bucket.Refill();  // a long pause: surplus ticks are dropped
  EXPECT_EQ(bucket.Available(), 3);
  EXPECT_FALSE(bucket.Refill());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Get().ok());
  EXPECT_FALSE(bucket.Get().ok());
}

// Polls `pred` every millisecond for up to `limit`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(RateLimiter, RefillThreadAddsTokensUpToSize) {
  auto made = NewRateLimiter(20ms, 2);
  ASSERT_TRUE(made.ok());
  auto bucket = *made;
  EXPECT_EQ(bucket->Available(), 2);  // starts full
  while (bucket->Get().ok()) {
  }
  // Ticks refill it; it never passes the size however long it waits.
  ASSERT_TRUE(Eventually([&] { return bucket->Available() == 2; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bucket->Available(), 2);
  bucket->Stop();
}

// The first tick comes one interval after construction, not at once: the token taken at the
// start comes back no earlier than one interval after the limiter was made. Only a lower bound
// is read from the clock, which a busy machine can only make later.
TEST(RateLimiter, FirstTickAfterOneInterval) {
  constexpr auto kInterval = 200ms;
  const auto made_at = std::chrono::steady_clock::now();
  auto made = NewRateLimiter(kInterval, 1);
  ASSERT_TRUE(made.ok());
  auto bucket = *made;
  ASSERT_TRUE(bucket->Get().ok());
  ASSERT_TRUE(Eventually([&] { return bucket->Available() == 1; }, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - made_at, kInterval);
  bucket->Stop();
}

TEST(RateLimiter, RefillThreadHasTermSignalsBlocked) {
  std::atomic<bool> blocked{false};
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  auto made = NewRateLimiter(1ms, 1);
  ASSERT_TRUE(made.ok());
  // The creating thread's mask is as it was.
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
  // The refill thread's mask, read from /proc: SigBlk holds bits 2 (SIGINT) and 15 (SIGTERM).
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      const uint64_t want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
      if ((mask & want) == want) found = true;
    }
  }
  EXPECT_TRUE(found);
  (*made)->Stop();
}

// Runs `takers` threads taking tokens (and checking the count stays within [0, size]) plus,
// when `putter` is set, one thread refilling by hand, for about `run`. Returns {takes, puts}.
struct Tally {
  int64_t takes = 0;
  int64_t puts = 0;
  bool outOfRange = false;
};
Tally Race(RateLimiter& bucket, int takers, bool putter, std::chrono::milliseconds run) {
  std::atomic<bool> done{false};
  std::atomic<int64_t> takes{0};
  std::atomic<int64_t> puts{0};
  std::atomic<bool> outOfRange{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < takers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1'000'000 && !done.load(); ++i) {
        if (bucket.Get().ok()) takes.fetch_add(1);
        const int64_t n = bucket.Available();
        if (n < 0 || n > bucket.Size()) outOfRange = true;
      }
    });
  }
  if (putter) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1'000'000 && !done.load(); ++i) {
        if (bucket.Refill()) puts.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(run);
  done = true;
  for (auto& th : threads) th.join();
  return Tally{takes.load(), puts.load(), outOfRange.load()};
}

// Every token handed out was put exactly once: takes == size + puts - left.
TEST(RateLimiter, ConcurrentTakesNeverShareAToken) {
  constexpr int64_t kSize = 16;
  auto made = NewRateLimiter(1h, kSize);  // its thread runs but does not tick here
  ASSERT_TRUE(made.ok());
  const Tally t = Race(**made, 4, true, 300ms);
  EXPECT_FALSE(t.outOfRange);
  EXPECT_GT(t.puts, 0);
  EXPECT_EQ(t.takes, kSize + t.puts - (*made)->Available());
}

// With the refill thread ticking fast, takes never exceed the start plus one token per
// elapsed interval.
TEST(RateLimiter, ConcurrentTakesWhileTicking) {
  constexpr int64_t kSize = 8;
  constexpr Duration kInterval = 200us;
  const auto start = std::chrono::steady_clock::now();
  auto made = NewRateLimiter(kInterval, kSize);
  ASSERT_TRUE(made.ok());
  const Tally t = Race(**made, 4, false, 300ms);
  (*made)->Stop();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(t.outOfRange);
  const int64_t ticked = t.takes - kSize + (*made)->Available();
  EXPECT_GT(ticked, 0);
  EXPECT_LE(ticked, elapsed / kInterval);
}

}  // namespace
}  // namespace marlquist::ratelimit
