#pragma once
// A few idle objects kept for reuse between requests.
//
// Objects that are costly to create (compressor states, parsers, connection handles, working
// buffers) are taken from the pool and given back when done. The pool keeps at most `max_idle`
// of them, and only those that retain at most `max_retained` bytes: an object that grew on a
// large or hostile input is freed, so that no input leaves its peak behind in the pool. Of the
// objects above `large` bytes it keeps only one: concurrent requests on a big input then leave
// one request's worth behind rather than one per request. Any thread may take or give back; the
// mutex is held only to move the few idle pointers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace marlquist::platform::base {

template <typename T, typename Deleter = std::default_delete<T>>
class Pool {
 public:
  using Ptr = std::unique_ptr<T, Deleter>;

  Pool(size_t max_idle, size_t max_retained, size_t large = SIZE_MAX)
      : max_idle_(max_idle), max_retained_(max_retained), large_(large) {
    idle_.reserve(max_idle);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle object, or null when none is idle. The one that holds the most bytes comes first,
  // so that a request on a big input finds the buffers an earlier one grew; of equal ones the
  // last given back, so that requests one after another keep using one object (a connection
  // handle then keeps its connection warm).
  Ptr Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    size_t best = idle_.size() - 1;
    for (size_t i = best; i-- > 0;) {
      if (idle_[i].retained > idle_[best].retained) best = i;
    }
    Ptr p = std::move(idle_[best].p);
    // The rest keep their order of giving back, on which the tie rule above depends.
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
    return p;
  }

  // Keeps `p` for reuse when it holds at most `max_retained` bytes (`retained`, as the caller
  // measured it), the pool has room, and it is not a second object above `large` bytes; frees
  // it otherwise.
  void Give(Ptr p, size_t retained) {
    if (p == nullptr || retained > max_retained_) return;
    std::lock_guard lock(mu_);
    if (idle_.size() >= max_idle_) return;  // `p` is freed after the lock is released
    if (retained > large_) {
      for (const Idle& i : idle_) {
        if (i.retained > large_) return;
      }
    }
    idle_.push_back(Idle{std::move(p), retained});
  }

  size_t idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  struct Idle {
    Ptr p;
    size_t retained;
  };
  const size_t max_idle_;
  const size_t max_retained_;
  const size_t large_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_
};

}  // namespace marlquist::platform::base
