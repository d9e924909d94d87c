#pragma once
// The event loop of a server: one epoll set holds the listening socket and every connection that
// waits (in its TLS handshake, for its request head, idle between requests), each under its time
// limit; complete heads go to a small pool of workers, which give kept-alive connections back.
// Internal.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/http/conn_registry.h"
#include "platform/http/connection.h"

namespace marlquist::platform::http::detail {

struct LoopOptions {
  size_t max_connections = 0;  // open connections at most (more than 0)
  size_t head_budget = kHeadBudget;
  int workers = kWorkers;
  std::chrono::milliseconds write_stall_limit = kWriteStallLimit;
  std::function<void(const std::string&)> warn;                  // may be empty
  std::function<std::chrono::steady_clock::time_point()> clock;  // none: the steady clock
};

// Runs the loop on the calling thread until shutdown begins (reg.ShuttingDown) or accepting
// fails for good; every waiting connection is closed then, and running requests end on their
// workers. `lfd` is the listening socket (the caller closes it). Returns the accept failure.
std::optional<base::Error> RunEventLoop(int lfd, const std::string& address,
                                        std::shared_ptr<ConnRegistry> reg,
                                        std::shared_ptr<const ServeSetup> setup,
                                        const LoopOptions& options);

}  // namespace marlquist::platform::http::detail
