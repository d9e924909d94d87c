#pragma once
// A few idle objects kept for reuse between requests.
//
// Objects that are costly to create (compressor states, parsers, connection handles, working
// buffers) are taken from the pool and given back when done. The pool keeps at most `max_idle`
// of them, and only those that retain at most `max_retained` bytes: an object that grew on a
// large or hostile input is freed, so that no input leaves its peak behind in the pool. Any
// thread may take or give back; the mutex is held only to move a pointer.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace marlquist::platform::base {

template <typename T, typename Deleter = std::default_delete<T>>
class Pool {
 public:
  using Ptr = std::unique_ptr<T, Deleter>;

  Pool(size_t max_idle, size_t max_retained) : max_idle_(max_idle), max_retained_(max_retained) {
    idle_.reserve(max_idle);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle object, or null when none is idle.
  Ptr Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    Ptr p = std::move(idle_.back());
    idle_.pop_back();
    return p;
  }

  // Keeps `p` for reuse when it holds at most `max_retained` bytes (`retained`, as the caller
  // measured it) and the pool has room; frees it otherwise.
  void Give(Ptr p, size_t retained) {
    if (p == nullptr || retained > max_retained_) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(p));
    // Otherwise `p` is freed when it goes out of scope, after the lock is released.
  }

  size_t idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  const size_t max_idle_;
  const size_t max_retained_;
  mutable std::mutex mu_;
  std::vector<Ptr> idle_;  // guarded by mu_
};

}  // namespace marlquist::platform::base
