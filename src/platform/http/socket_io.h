#pragma once
// Blocking writes and closing moves on connected sockets. Callable from any thread on a
// descriptor it may use. Internal.

#include <string_view>

namespace marlquist::platform::http::detail {

// Sends everything; false when the connection failed. Never raises SIGPIPE.
bool WriteAll(int fd, std::string_view data);
// Sends `head` and then `body` with as few system calls as the socket allows (one when both
// fit in its buffer); false when the connection failed. Never raises SIGPIPE.
bool WriteAll(int fd, std::string_view head, std::string_view body);

// Sends a last answer and closes our side, then reads what the client still sends for up to
// half a second, so that closing with unread data does not reset the connection before the
// client has read the answer.
void AnswerAndLinger(int fd, std::string_view answer);

// No delay for small answers, and kernel keep-alive probes on idle connections.
void TuneConnection(int fd);

}  // namespace marlquist::platform::http::detail
