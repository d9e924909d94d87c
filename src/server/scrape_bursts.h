#pragma once
// Tells a burst of overlapping scrapes from scrapes one after another: counts the scrapes in
// flight and, when the last of a burst of two or more overlapping ones ends, calls the burst's
// end action once. Scrapes that never overlap never call it. Any thread may enter and leave.

#include <atomic>

namespace marlquist::server {

class ScrapeBursts {
 public:
  explicit ScrapeBursts(void (*on_burst_end)()) : on_burst_end_(on_burst_end) {}

  void Enter() {
    if (in_flight_.fetch_add(1, std::memory_order_acq_rel) > 0) {
      overlapped_.store(true, std::memory_order_relaxed);
    }
  }
  void Leave() {
    if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        overlapped_.exchange(false, std::memory_order_relaxed)) {
      on_burst_end_();
    }
  }

 private:
  void (*const on_burst_end_)();
  std::atomic<int> in_flight_{0};
  std::atomic<bool> overlapped_{false};
};

}  // namespace marlquist::server
