#include "server/metrics_endpoint.h"

#include <string_view>
#include <vector>

#include "platform/base/memory_policy.h"
#include "platform/expo/answer.h"
#include "server/scrape_bursts.h"

namespace marlquist::server {

namespace expo = platform::expo;
namespace http = platform::http;

namespace {

// When the last scrape of a burst of overlapping ones ends, the heaps are trimmed (see
// memory_policy.h).
ScrapeBursts bursts(&platform::base::memory::TrimHeaps);

class InFlight {
 public:
  InFlight() { bursts.Enter(); }
  ~InFlight() { bursts.Leave(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

void ServeMetrics(const expo::Registry& reg, http::ResponseWriter& w, const http::Request& r) {
  const InFlight scrape;
  const expo::Gathered g = reg.Gather();
  if (g.error()) {
    w.DelHeader("Content-Encoding");  // never compressed, so that any client can read it
    http::WriteError(w, expo::ErrorText(*g.error()), 500);
    return;
  }
  const std::vector<std::string_view> encodings = r.HeaderValues("Accept-Encoding");
  const expo::Negotiated n = expo::Negotiate(r.Header("Accept"), encodings);
  w.SetHeader("Content-Type", n.format.content_type);
  if (n.encoding != expo::Encoding::kIdentity) {
    w.SetHeader("Content-Encoding", expo::EncodingName(n.encoding));
  }
  expo::EncodeBody(g, n, w.Body());
}

}  // namespace marlquist::server
