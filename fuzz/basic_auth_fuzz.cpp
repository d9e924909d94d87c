// The Authorization header comes from anyone who can reach the port. Checks that decoding never
// crashes and that what it gives back could have been sent: a user without a colon or NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/web/basic_auth.h"

namespace web = marlquist::platform::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto c = web::ParseBasicAuthorization(header);
  if (!c) return 0;
  if (c->user.empty() || c->user.find(':') != std::string_view::npos ||
      c->user.find('\0') != std::string_view::npos ||
      c->password.find('\0') != std::string_view::npos) {
    std::abort();
  }
  // The decoded bytes are three for every four of base64 at most.
  if (c->user.size() + c->password.size() + 1 > (size / 4) * 3) std::abort();
  return 0;
}
