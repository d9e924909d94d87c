#pragma once
// Blocking writes and closing moves on connected sockets. Callable from any thread on a
// descriptor it may use. Internal.

#include <chrono>
#include <string>
#include <string_view>

namespace marlquist::platform::http::detail {

// Sends everything; false when the connection failed or stalled (see TuneConnection). Never
// raises SIGPIPE.
bool WriteAll(int fd, std::string_view data);
// Sends `head` and then `body` with as few system calls as the socket allows (one when both
// fit in its buffer); false when the connection failed. Never raises SIGPIPE.
bool WriteAll(int fd, std::string_view head, std::string_view body);

// No delay for small answers, kernel keep-alive probes on idle connections, and a send that
// fails once `write_stall_limit` passes without the peer taking any byte.
void TuneConnection(int fd, std::chrono::milliseconds write_stall_limit);

// The peer's address as text ("192.0.2.1", "2001:db8::1"; an IPv4-mapped IPv6 address as
// IPv4), or empty when unknown.
std::string PeerAddress(int fd);

}  // namespace marlquist::platform::http::detail
