/*
 * Turns a "host:port" text into a bound, listening TCP descriptor. Split separates host and port
 * and checks brackets and colons. ParsePort turns the port into a number, or looks it up as a
 * service name. Listen picks the address: an empty host tries the dual-stack IPv6 wildcard and
 * falls back to the IPv4 wildcard, and a named host is resolved. OpenSocket performs socket, bind
 * and listen, and hands back the name of the failing call and its errno, which Listen folds into a
 * single error text. LocalPort reads back the port the kernel actually bound, as needed after
 * asking for port 0.
 */
#include "platform/http/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/sys_error.h"

namespace marlquist::platform::http::detail {
namespace {

using base::Error;

Error AddrError(std::string_view addr, std::string_view what) {
  return Error(fmt::format("listen tcp: address {}: {}", addr, what));
}

struct HostPort {
  std::string host;
  std::string port;
};

// The last colon is the separator, so "[::1]:80" gives host "::1" and port "80". A bracketed host
// must close immediately before that colon: in "[::1]80" the character after ']' is '8', so the
// port is missing, and in "[::1]:80:90" it is ':', so there are too many colons. An unbracketed
// "::1:80" fails because its host still holds a colon.
base::Result<HostPort> Split(std::string_view a) {
  std::string_view host, port;
  size_t last = a.rfind(':');
  if (last == std::string_view::npos) return AddrError(a, "missing port in address");
  if (!a.empty() && a.front() == '[') {
    size_t end = a.find(']');
    if (end == std::string_view::npos) return AddrError(a, "missing ']' in address");
    if (end + 1 == a.size()) return AddrError(a, "missing port in address");
    if (end + 1 != last) {
      return AddrError(
          a, a[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = a.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return AddrError(a, "unexpected '[' in address");
  } else {
    host = a.substr(0, last);
    if (host.find(':') != std::string_view::npos) return AddrError(a, "too many colons in address");
    if (host.find('[') != std::string_view::npos) return AddrError(a, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return AddrError(a, "unexpected ']' in address");
  }
  // The port may be empty ("localhost:" or ":"), which ParsePort turns into 0.
  port = a.substr(last + 1);
  if (port.find(']') != std::string_view::npos) return AddrError(a, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(port)};
}

// An empty port gives 0, which lets the kernel choose a free port. A leading '+' or '-' is
// accepted here but '-' is refused below, so "+8080" gives 8080 and "-1" is invalid. A sign with
// no digits, or any other non-digit, sends the whole text to the tcp service lookup.
base::Result<int> ParsePort(const std::string& port) {
  if (port.empty()) return 0;
  std::string_view digits = port;
  bool neg = false;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty();
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') numeric = false;
    // Accumulation stops once the value passes 1000000, so long input cannot overflow. The value
    // then stays above 65535 and is still rejected.
    if (numeric && value <= 1000000) value = value * 10 + (c - '0');
  }
  if (!numeric) {
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
      return Error(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
    }
    // s_port is in network byte order.
    return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  if (neg || value > 65535) return AddrError(port, "invalid port");
  return static_cast<int>(value);
}

// An IPv6 literal is bracketed again so the port stays unambiguous: ("::1", 80) becomes
// "[::1]:80". The wildcard form is just ":80".
std::string FormatAddr(const std::string& host, int port, bool wildcard) {
  if (wildcard) return fmt::format(":{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Opens, binds and listens; `what` names the failing call for the error text.
int OpenSocket(const sockaddr* sa, socklen_t len, int family, bool dual_stack, const char** what,
               int* err) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *what = "socket";
    *err = errno;
    return -1;
  }
  // The setsockopt results are not checked. SO_REUSEADDR allows a rebind while old connections
  // linger. V6ONLY set to 0 lets a dual-stack IPv6 socket take IPv4 clients as well.
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // errno is saved before close, because close may overwrite it.
  if (::bind(fd, sa, len) != 0) {
    *what = "bind";
  } else if (::listen(fd, SOMAXCONN) != 0) {
    *what = "listen";
  } else {
    return fd;
  }
  *err = errno;
  ::close(fd);
  return -1;
}

}  // namespace

base::Result<int> Listen(std::string_view address) {
  auto hp = Split(address);
  if (!hp) return hp.error();
  auto port = ParsePort(hp->port);
  if (!port) return port.error();
  const char* what = "";
  int err = 0;

  // For an empty host, IPv4 is tried only when IPv6 fails with EAFNOSUPPORT. Any other failure,
  // such as EADDRINUSE, is reported from the IPv6 attempt.
  if (hp->host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(*port));
    int fd =
        OpenSocket(reinterpret_cast<sockaddr*>(&any6), sizeof any6, AF_INET6, true, &what, &err);
    if (fd >= 0) return fd;
    if (err == EAFNOSUPPORT) {  // no IPv6 on this machine: every IPv4 interface instead
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(static_cast<uint16_t>(*port));
      fd = OpenSocket(reinterpret_cast<sockaddr*>(&any4), sizeof any4, AF_INET, false, &what, &err);
      if (fd >= 0) return fd;
    }
    // The error names the call and errno of the last attempt made.
    return Error(fmt::format("listen tcp {}: {}: {}", FormatAddr("", *port, true), what,
                             base::SysReason(err)));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // Every resolver failure, and an empty result list, is worded as "no such host", whatever the
  // return code.
  if (int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &list); rc != 0 || !list) {
    return Error(fmt::format("listen tcp: lookup {}: no such host", hp->host));
  }
  // Like the reference library, an IPv4 address is preferred when a name has both kinds.
  const addrinfo* pick = list;
  // If no IPv4 entry exists, pick stays on the first entry of the list.
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  sockaddr_storage ss{};
  // The address is copied out because the list is freed immediately after.
  std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  socklen_t len = pick->ai_addrlen;
  int family = pick->ai_family;
  ::freeaddrinfo(list);

  // The numeric form of the host is only for the error text. The getnameinfo result is ignored, so
  // on failure the text stays empty.
  char text[INET6_ADDRSTRLEN] = "";
  if (family == AF_INET6) {
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sa6->sin6_port = htons(static_cast<uint16_t>(*port));
    ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST);
  } else {
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
    sa4->sin_port = htons(static_cast<uint16_t>(*port));
    ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST);
  }
  int fd = OpenSocket(reinterpret_cast<sockaddr*>(&ss), len, family, false, &what, &err);
  if (fd >= 0) return fd;
  return Error(fmt::format("listen tcp {}: {}: {}", FormatAddr(text, *port, false), what,
                           base::SysReason(err)));
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns 0 when getsockname fails or the family is neither IPv4 nor IPv6.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return 0;
}

}  // namespace marlquist::platform::http::detail
