#pragma once
// The state a Server shares with its event loop and its workers: the listening socket, every
// open connection and whether it is busy, and the shutdown flag. Any thread may call any member;
// everything is guarded by one mutex. Held through a shared_ptr by the Server, the loop and every
// worker, so a worker that outlives the Server still finds it.
//
// Descriptors are closed only by their owner (the loop, or the worker running the connection's
// request, after Remove); other threads only shut them down, which wakes the loop or a blocked
// read.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/base/result.h"

namespace marlquist::platform::http::detail {

class ConnRegistry {
 public:
  // Records the listening socket; false once shutdown has begun (the caller closes it).
  bool SetListener(int fd, int port);
  void ClearListener();
  int BoundPort() const;

  // Registers a new connection and returns its id, or 0 once shutdown has begun.
  uint64_t Add(int fd);
  void Remove(uint64_t id);
  // Open connections.
  size_t Count() const;
  // A request is about to run. False when the connection was cut meanwhile.
  bool BeginActive(uint64_t id);
  // The response is written. False when the connection must close now (shutdown has begun).
  bool EndActive(uint64_t id);
  bool ShuttingDown() const;

  // Stops accepting, cuts idle connections, waits for busy ones until the deadline, then cuts
  // those too and reports the deadline.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // Stops accepting and cuts every connection without waiting.
  void CutAll();

 private:
  struct Conn {
    int fd;
    bool active;
    bool cut;
  };
  void StopAcceptingLocked();
  void CutLocked(Conn& c);
  size_t ActiveCountLocked() const;

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  bool shutting_down_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Conn> conns_;
};

}  // namespace marlquist::platform::http::detail
