/*
 * Registers /-/healthy and /-/ready on the router, each behind a GET/HEAD method check that writes
 * the answer itself for any other method.
 */
#include "server/health_endpoints.h"

#include <string>

namespace marlquist::server {

namespace http = platform::http;

namespace {

// Returns false only after writing the 405 answer with its Allow header, so callers must write
// nothing more.
bool Allowed(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.SetHeader("Allow", "GET, HEAD");
  http::WriteError(w, "Method Not Allowed", 405);
  return false;
}

}  // namespace

// Every answer here is WriteError's plain text (with nosniff), whatever its status.
void RegisterHealthRoutes(http::Router& router, std::function<platform::base::Status()> ready) {
  router.Handle(kHealthyPath, [](http::ResponseWriter& w, const http::Request& r) {
    if (Allowed(w, r)) http::WriteError(w, "Healthy", 200);
  });
  router.Handle(kReadyPath,
                [ready = std::move(ready)](http::ResponseWriter& w, const http::Request& r) {
                  if (!Allowed(w, r)) return;
                  // With no callback, a default Status is used, and it counts as ok.
                  const platform::base::Status st = ready ? ready() : platform::base::Status();
                  if (st.ok()) {
                    http::WriteError(w, "Ready", 200);
                  } else {
                    http::WriteError(w, "Not ready: " + st.error().message(), 503);
                  }
                });
}

}  // namespace marlquist::server
