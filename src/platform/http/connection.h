#pragma once
// One accepted connection, served on the calling thread. Internal.

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/http/conn_registry.h"
#include "platform/http/http.h"
#include "platform/http/tls.h"

namespace marlquist::platform::http::detail {

// What every connection of a server is served with.
struct ServeSetup {
  Handler handler;
  TlsSource tls;  // empty: plain HTTP
  std::chrono::milliseconds handshake_limit = kHandshakeLimit;
};

// Reads and answers requests until the connection ends, is cut off or asks to close, then
// removes it from the registry and closes the descriptor. A TLS handshake must end within the
// limit counted from `accepted`. Catches everything.
void ServeConnection(std::shared_ptr<ConnRegistry> reg, std::shared_ptr<const ServeSetup> setup,
                     int fd, uint64_t id, std::chrono::steady_clock::time_point accepted);

}  // namespace marlquist::platform::http::detail
