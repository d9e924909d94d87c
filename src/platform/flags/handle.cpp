/*
 * Names the flag and aborts. Because it never returns, Handle::flag needs no return path after
 * calling it.
 */
#include "platform/flags/handle.h"

#include <cstdio>
#include <cstdlib>

namespace marlquist::platform::flags::detail {

void ReadBeforeRegistration(const char* name) {
  std::fprintf(stderr, "flag '%s' read before it was registered\n", name);
  std::abort();
}

}  // namespace marlquist::platform::flags::detail
