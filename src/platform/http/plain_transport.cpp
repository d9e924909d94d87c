#include <sys/socket.h>

#include <cerrno>

#include "platform/http/socket_io.h"
#include "platform/http/transport.h"

namespace marlquist::platform::http::detail {

long PlainTransport::Read(iovec* iov, int count, int& err) {
  for (;;) {
    ssize_t n = ::readv(fd_, iov, count);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    err = errno;
    return -1;
  }
}

bool PlainTransport::WriteAll(std::string_view data) {
  return detail::WriteAll(fd_, data);
}

bool PlainTransport::WriteAll(std::string_view head, std::string_view body) {
  return detail::WriteAll(fd_, head, body);
}

void PlainTransport::AnswerAndLinger(std::string_view answer) {
  detail::AnswerAndLinger(fd_, answer);
}

void PlainTransport::CloseWrite() {
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace marlquist::platform::http::detail
