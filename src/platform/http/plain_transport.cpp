/*
 * PlainTransport reads and writes a raw socket descriptor. Read waits with poll until the read
 * deadline and then calls readv. The writes go through the socket_io helpers, and CloseWrite
 * half-closes the socket.
 */
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/http/socket_io.h"
#include "platform/http/transport.h"

namespace marlquist::platform::http::detail {

long PlainTransport::Read(iovec* iov, int count, int& err) {
  // With no deadline set, the loop is skipped. Rounding the remaining time up turns 0.4 ms into a
  // 1 ms wait rather than 0. The round cap bounds repeated EINTR retries. A poll timeout loops
  // back, and the next round sees no time left and returns ETIMEDOUT.
  for (int round = 0; read_deadline_ && round < 100000; ++round) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*read_deadline_ -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1 << 30)));
    if (r > 0) break;
    // Any other poll error falls through to readv, which reports its own error.
    if (r < 0 && errno != EINTR) break;
  }
  for (;;) {
    ssize_t n = ::readv(fd_, iov, count);
    // A return of 0 means the peer closed its side.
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

void PlainTransport::CloseWrite() {
  write_ended_ = true;
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace marlquist::platform::http::detail
