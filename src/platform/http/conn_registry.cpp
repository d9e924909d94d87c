/*
 * Keeps the listener, every connection's busy and cut marks, and the shutdown flag under one
 * mutex. Add and SetListener refuse once shutdown has begun. BeginActive and EndActive bracket
 * each request, and their changes wake Shutdown's wait on idle_cv_. Sockets are only shut down
 * here, never closed.
 */
#include "platform/http/conn_registry.h"

#include <sys/socket.h>

#include "platform/http/http.h"

namespace marlquist::platform::http::detail {

bool ConnRegistry::SetListener(int fd, int port) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return false;
  listen_fd_ = fd;
  port_ = port;
  return true;
}

void ConnRegistry::ClearListener() {
  std::lock_guard lock(mu_);
  listen_fd_ = -1;
}

int ConnRegistry::BoundPort() const {
  std::lock_guard lock(mu_);
  return port_;
}

uint64_t ConnRegistry::Add(int fd) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return 0;
  // Ids start at 1, so 0 can signal a refused Add.
  uint64_t id = next_id_++;
  conns_.emplace(id, Conn{fd, false, false});
  return id;
}

void ConnRegistry::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
  // A removed connection may have been busy, so a waiting Shutdown must recount.
  idle_cv_.notify_all();
}

size_t ConnRegistry::Count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

bool ConnRegistry::BeginActive(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  // A connection cut by shutdown must not start a new request.
  if (it == conns_.end() || it->second.cut) return false;
  it->second.active = true;
  return true;
}

bool ConnRegistry::EndActive(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return false;
  it->second.active = false;
  idle_cv_.notify_all();
  // After shutdown or a cut, the worker closes the connection instead of keeping it alive.
  return !shutting_down_ && !it->second.cut;
}

bool ConnRegistry::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

void ConnRegistry::StopAcceptingLocked() {
  shutting_down_ = true;
  // Wakes the accept loop, which then closes the socket itself.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
}

void ConnRegistry::CutLocked(Conn& c) {
  // The cut mark makes repeat calls harmless, so each socket is shut down at most once.
  if (c.cut) return;
  c.cut = true;
  ::shutdown(c.fd, SHUT_RDWR);
}

size_t ConnRegistry::ActiveCountLocked() const {
  size_t n = 0;
  // A busy connection that was already cut no longer holds up Shutdown.
  for (const auto& [id, c] : conns_) n += (c.active && !c.cut) ? 1 : 0;
  return n;
}

base::Status ConnRegistry::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  StopAcceptingLocked();
  for (auto& [id, c] : conns_) {
    // Idle connections are cut at once. Busy ones may finish their response until the deadline.
    if (!c.active) CutLocked(c);
  }
  // A busy connection closes itself once its response is out (EndActive returns false).
  if (idle_cv_.wait_until(lock, deadline, [&] { return ActiveCountLocked() == 0; })) {
    return base::Ok();
  }
  // Once the deadline has passed, the busy connections are cut as well.
  for (auto& [id, c] : conns_) CutLocked(c);
  return base::Error("context deadline exceeded", kErrDeadlineExceeded);
}

void ConnRegistry::CutAll() {
  std::lock_guard lock(mu_);
  StopAcceptingLocked();
  for (auto& [id, c] : conns_) CutLocked(c);
}

}  // namespace marlquist::platform::http::detail
