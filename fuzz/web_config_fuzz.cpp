// The web configuration file is written by operators and read again while serving. Decodes
// arbitrary text (relative file names taken from an empty folder) and checks that decoding
// never crashes and that a good result holds only what the reader promises.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/web/basic_auth.h"
#include "platform/web/web_config.h"

namespace web = marlquist::platform::web;

namespace {

const std::string& EmptyDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/web-config-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    return std::string(d);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = web::ParseWebConfig(text, EmptyDir());
  if (!c.ok()) {
    if (c.error().message().empty()) std::abort();
    return 0;
  }
  for (const auto& [user, hash] : c->users) {
    if (user.empty() || !web::IsBcryptHash(hash)) std::abort();
  }
  if (c->tls) {
    if (c->tls->min_version < 12 || c->tls->max_version > 13 ||
        c->tls->min_version > c->tls->max_version) {
      std::abort();
    }
  }
  return 0;
}
