#pragma once
// One accepted connection, served on the calling thread. Internal.

#include <cstdint>
#include <memory>

#include "platform/http/conn_registry.h"
#include "platform/http/http.h"

namespace marlquist::platform::http::detail {

// Reads and answers requests until the connection ends, is cut off or asks to close, then
// removes it from the registry and closes the descriptor. Catches everything.
void ServeConnection(std::shared_ptr<ConnRegistry> reg, std::shared_ptr<const Handler> handler,
                     int fd, uint64_t id);

}  // namespace marlquist::platform::http::detail
