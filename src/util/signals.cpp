/*
 * Turns SIGINT and SIGTERM into bytes on a non-blocking pipe, so a watcher thread can log them and
 * call its stop action outside the handler. SubscribeSignals creates the pipe once and installs
 * the handler, HandleSignals waits for one byte, and StopSignalWatcher writes the wake byte to end
 * that wait.
 */
#include "util/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "logger/logger.h"

namespace marlquist::util {

namespace {

int g_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;

void OnSignal(int sig) {
  // write may change errno, and the interrupted code must see its own value.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);  // non-blocking; a full pipe drops it
  errno = saved;
}

void MakePipe() {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

// Zero is no signal number, so this byte can only come from StopSignalWatcher.
constexpr unsigned char kWake = 0;

}  // namespace

void SubscribeSignals() {
  std::call_once(g_pipe_once, MakePipe);
  if (g_pipe[0] < 0) return;
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Interrupted system calls in other threads resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void HandleSignals(const std::function<void()>& stop) {
  SubscribeSignals();
  if (g_pipe[0] < 0) return;
  // This thread must see the signals even if it was created with them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  for (;;) {
    struct pollfd p = {g_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char b = 0;
    const ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The wake byte, end of file or a failed read all end the watcher without calling stop.
    if (n != 1 || b == kWake) return;
    MQ_INFOF("service received signal: {}", SignalName(b));
    stop();
    return;
  }
}

void StopSignalWatcher() {
  std::call_once(g_pipe_once, MakePipe);
  if (g_pipe[1] < 0) return;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &kWake, 1);
}

}  // namespace marlquist::util
