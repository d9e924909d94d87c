#pragma once
// One accepted connection and the serving of its requests on a worker. Internal.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/conn_registry.h"
#include "platform/http/http.h"
#include "platform/http/tls.h"
#include "platform/http/tls_transport.h"
#include "platform/http/transport.h"

namespace marlquist::platform::http::detail {

// The request header may take 1 MiB plus the 4096 bytes of slack the reference server allows.
inline constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;

// What every connection of a server is served with.
struct ServeSetup {
  Handler handler;
  Gate gate;      // none: every request reaches the handler
  TlsSource tls;  // empty: plain HTTP
  std::chrono::milliseconds handshake_limit = kHandshakeLimit;
  std::chrono::milliseconds head_limit = kHeadLimit;
  std::chrono::milliseconds idle_limit = kIdleLimit;
  std::chrono::milliseconds drain_limit = kDrainLimit;
  std::chrono::milliseconds body_limit = kBodyLimit;
  size_t max_body_bytes = kMaxBodyBytes;
};

// An open connection. The event loop owns it while it waits, a worker while a request runs;
// never both.
struct Conn {
  enum class Phase {
    kOpening,    // TLS port: the first bytes tell a handshake from anything else
    kHandshake,  // TLS handshake under way
    kFirst,      // waiting for the first request
    kIdle,       // kept alive, waiting for the next request
    kHead,       // part of a head is in
    kDraining,   // our side ended after a last answer: what the client still sends is dropped
  };

  int fd = -1;
  uint64_t id = 0;
  Phase phase = Phase::kFirst;
  std::unique_ptr<TlsTransport> tls;  // once the handshake began
  std::unique_ptr<PlainTransport> plain;
  std::string buffered;  // bytes read and not yet served
  bool ended = false;    // the peer ended its stream, or it failed
  std::string refusal;   // a last answer to send before closing (plain HTTP on the TLS port)
  std::string remote;    // the peer's address, for the requests (see PeerAddress)

  // The loop's bookkeeping.
  std::chrono::steady_clock::time_point deadline;  // the phase's limit
  std::chrono::steady_clock::time_point since;     // waiting since (the oldest idle goes first)
  uint32_t events = 0;                             // what epoll watches for

  Transport& io() { return tls ? static_cast<Transport&>(*tls) : *plain; }
};

// Whether `data` holds a whole request head, or more than a head may take.
bool HeadComplete(std::string_view data);

// Serves the requests whose heads are in `c.buffered` with waiting calls, on a worker. True when
// the connection goes back to the loop to wait for its next request (unserved bytes stay in
// `c.buffered`); false when it is to be closed. Catches everything.
bool ServeBuffered(Conn& c, ConnRegistry& reg, const ServeSetup& setup);

}  // namespace marlquist::platform::http::detail
