#include "platform/http/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace marlquist::platform::http::detail {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WriteAll(int fd, std::string_view head, std::string_view body) {
  // Bounded: every round sends at least one byte or gives up.
  while (!head.empty() || !body.empty()) {
    iovec parts[2];
    int count = 0;
    for (std::string_view* part : {&head, &body}) {
      if (part->empty()) continue;
      parts[count].iov_base = const_cast<char*>(part->data());
      parts[count].iov_len = part->size();
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto sent = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  return true;
}

void TuneConnection(int fd, std::chrono::milliseconds write_stall_limit) {
  int one = 1, idle = 15, interval = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Dead peers of idle connections are found by the kernel, since requests have no time-outs.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  // A blocking send waits at most this long for room and returns what it sent by then, so the
  // limit restarts with every byte taken and the write loops fail only on a stalled peer.
  const auto ms = write_stall_limit.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) ? text : "";
  }
  if (ss.ss_family != AF_INET6) return {};
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    return ::inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, text, sizeof text) ? text : "";
  }
  return ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) ? text : "";
}

}  // namespace marlquist::platform::http::detail
