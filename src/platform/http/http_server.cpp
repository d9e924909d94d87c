// The Server object: listening, the accept loop and graceful shutdown. Connections are served by
// detail::ServeConnection, each on a thread of its own.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/base/thread.h"
#include "platform/http/conn_registry.h"
#include "platform/http/connection.h"
#include "platform/http/http.h"
#include "platform/http/listener.h"
#include "platform/http/socket_io.h"

namespace marlquist::platform::http {
namespace {

using detail::ConnRegistry;

// Starts the thread of one accepted connection. False when no thread could be made.
bool SpawnConnection(std::shared_ptr<ConnRegistry> reg,
                     std::shared_ptr<const detail::ServeSetup> setup, int fd, uint64_t id,
                     std::chrono::steady_clock::time_point accepted) {
  // On success the detached thread owns `fd` and the registry entry `id`, and no handle to it
  // remains; if no thread can be started, the exception is caught and false tells the caller to
  // undo both.
  try {
    base::StartThreadWithStopSignalsBlocked(detail::ServeConnection, std::move(reg),
                                            std::move(setup), fd, id, accepted)
        .detach();
  } catch (...) {
    return false;
  }
  return true;
}

base::Error ClosedError() {
  return base::Error("http: Server closed", kErrServerClosed);
}

}  // namespace

struct Server::Impl {
  std::string address;
  std::shared_ptr<const detail::ServeSetup> setup;
  // Each connection thread gets a copy of this shared pointer, so the registry outlives the Server
  // for as long as any detached connection still runs.
  std::shared_ptr<ConnRegistry> reg = std::make_shared<ConnRegistry>();
  std::chrono::milliseconds write_stall_limit;
};

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->write_stall_limit = options.write_stall_limit;
  // Bundled once and shared read-only by every connection thread.
  impl_->setup = std::make_shared<const detail::ServeSetup>(
      detail::ServeSetup{std::move(handler), std::move(options.tls), options.handshake_limit});
}

Server::~Server() {
  impl_->reg->CutAll();
}

base::Error Server::ListenAndServe() {
  ConnRegistry& reg = *impl_->reg;
  // A Shutdown that came before listening ends the call here, without binding.
  if (reg.ShuttingDown()) return ClosedError();
  auto listened = detail::Listen(impl_->address);
  if (!listened) return listened.error();
  const int lfd = *listened;
  // When the registry refuses the listener, the socket is closed here and the call ends as after
  // Shutdown.
  if (!reg.SetListener(lfd, detail::LocalPort(lfd))) {
    ::close(lfd);
    return ClosedError();
  }
  std::optional<base::Error> failure;
  // Doubles on each resource failure up to one second (5, 10, 20, … 640, then 1000 ms), and drops
  // back to 5 ms after any successful accept.
  auto backoff = std::chrono::milliseconds(5);
  while (!failure) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Once shutdown has begun, any accept error ends the loop with the closed error, not a
      // reported failure.
      if (reg.ShuttingDown()) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end, like the reference server.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      failure = base::Error(
          fmt::format("accept tcp {}: accept4: {}", impl_->address, std::strerror(err)));
      break;
    }
    backoff = std::chrono::milliseconds(5);
    uint64_t id = reg.Add(fd);
    // An id of 0 means the registry took no connection; the socket is closed and the loop ends
    // with the closed error.
    if (id == 0) {
      ::close(fd);
      break;
    }
    detail::TuneConnection(fd, impl_->write_stall_limit);
    // The handshake limit runs from here; plain connections have none.
    const auto accepted = impl_->setup->tls ? std::chrono::steady_clock::now()
                                            : std::chrono::steady_clock::time_point{};
    if (!SpawnConnection(impl_->reg, impl_->setup, fd, id, accepted)) {
      reg.Remove(id);
      ::close(fd);
    }
  }
  // Cleared before the close, so the registry no longer holds the descriptor once it is closed.
  reg.ClearListener();
  ::close(lfd);
  if (failure) return *failure;
  return ClosedError();
}

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->reg->Shutdown(deadline);
}

int Server::BoundPort() const {
  return impl_->reg->BoundPort();
}

}  // namespace marlquist::platform::http
