#pragma once
// Threads that leave SIGINT and SIGTERM to the process's signal watcher.

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace marlquist::platform::base {

// Starts a thread running f(args...) with SIGINT and SIGTERM blocked, so that the signal
// watcher stays their only receiver. A new thread inherits its creator's mask, so the signals
// are blocked on the calling thread around the creation only. Like std::thread's constructor,
// throws std::system_error when no thread can be made.
template <class F, class... Args>
std::thread StartThreadWithStopSignalsBlocked(F&& f, Args&&... args) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct Restore {
    const sigset_t& old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};
  return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace marlquist::platform::base
