#include "platform/http/tls.h"

namespace marlquist::platform::http {

base::Result<std::shared_ptr<const TlsContext>> MakeTlsContext(const TlsOptions&) {
  return base::Error("TLS is not available in this build");
}

}  // namespace marlquist::platform::http
