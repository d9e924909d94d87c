#pragma once
// Opening the listening socket for a "host:port" address, with errors worded like the reference
// network library ("listen tcp 127.0.0.1:8080: bind: address already in use"). Internal.

#include <string_view>

#include "platform/base/result.h"

namespace marlquist::platform::http::detail {

// An empty host listens on every interface (IPv6 and IPv4 where possible); an IPv6 host is
// written in square brackets; an empty port picks a free one. Returns the listening descriptor.
base::Result<int> Listen(std::string_view address);

// The port a socket is bound to, or 0.
int LocalPort(int fd);

}  // namespace marlquist::platform::http::detail
