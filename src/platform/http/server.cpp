// The Server object: listening, the event loop on the caller's thread and graceful shutdown.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "platform/http/conn_registry.h"
#include "platform/http/connection.h"
#include "platform/http/event_loop.h"
#include "platform/http/http.h"
#include "platform/http/listener.h"

namespace marlquist::platform::http {
namespace {

using detail::ConnRegistry;

// The kErrServerClosed code lets callers tell an orderly close from a real failure.
base::Error ClosedError() {
  return base::Error("http: Server closed", kErrServerClosed);
}

size_t DescriptorLimit() {
  rlimit rl{};
  // If getrlimit fails or the limit is unlimited, 1 << 20 is used.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace

size_t ConnectionCap(size_t descriptor_limit) {
  // A sixteenth of the limit, and at least 32, stays for the rest of the process.
  const size_t reserve = std::max<size_t>(32, descriptor_limit / 16);
  // With a limit of 1024, the reserve is max(32, 64) = 64, so the cap is 960. With a limit of 40,
  // the reserve of 32 leaves less than twice itself, so the cap becomes 40 / 2 = 20.
  return descriptor_limit > 2 * reserve ? descriptor_limit - reserve
                                        : std::max<size_t>(1, descriptor_limit / 2);
}

struct Server::Impl {
  std::string address;
  std::shared_ptr<const detail::ServeSetup> setup;
  std::shared_ptr<ConnRegistry> reg = std::make_shared<ConnRegistry>();
  detail::LoopOptions loop;
};

// The handler and per-connection limits go into an immutable ServeSetup shared with the loop. A
// max_connections of 0 or less means the cap is derived from the descriptor limit.
Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  detail::ServeSetup setup;
  setup.handler = std::move(handler);
  setup.gate = std::move(options.gate);
  setup.tls = std::move(options.tls);
  setup.handshake_limit = options.handshake_limit;
  setup.head_limit = options.head_limit;
  setup.idle_limit = options.idle_limit;
  setup.drain_limit = options.drain_limit;
  setup.body_limit = options.body_limit;
  setup.max_body_bytes = options.max_body_bytes;
  impl_->setup = std::make_shared<const detail::ServeSetup>(std::move(setup));
  detail::LoopOptions& loop = impl_->loop;
  loop.max_connections =
      options.max_connections > 0 ? options.max_connections : ConnectionCap(DescriptorLimit());
  loop.head_budget = options.head_budget;
  loop.workers = options.workers;
  loop.write_stall_limit = options.write_stall_limit;
  loop.warn = std::move(options.warn);
  loop.clock = std::move(options.clock);
}

Server::~Server() {
  impl_->reg->CutAll();
}

// Runs the event loop on the caller's thread until it returns. The registry drops the listener
// before the descriptor is closed. A loop that ends without a failure reports ClosedError, and so
// does a call made after shutdown has begun.
base::Error Server::ListenAndServe() {
  ConnRegistry& reg = *impl_->reg;
  if (reg.ShuttingDown()) return ClosedError();
  auto listened = detail::Listen(impl_->address);
  if (!listened) return listened.error();
  const int lfd = *listened;
  std::optional<base::Error> failure =
      detail::RunEventLoop(lfd, impl_->address, impl_->reg, impl_->setup, impl_->loop);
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
