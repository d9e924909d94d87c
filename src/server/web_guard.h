#pragma once
// The gate in front of every route when a web configuration file is in use: a broken file
// refuses everything with 500, the configured headers are set, and basic auth is checked before
// anything else (the rate limit included) runs. With users, a request with more than one
// Authorization header gets 400, and one that finds too many bcrypt runs waiting gets 503 with
// Retry-After; failed logins are logged at a bounded rate.

#include <atomic>
#include <memory>

#include "platform/http/http.h"
#include "platform/http/tls.h"
#include "platform/web/basic_auth.h"
#include "platform/web/web_config_watcher.h"
#include "server/failed_logins.h"

namespace marlquist::server {

class WebGuard {
 public:
  explicit WebGuard(std::shared_ptr<platform::web::WebConfigWatcher> watcher);
  // `checker` stands in for the usual one in tests.
  WebGuard(std::shared_ptr<platform::web::WebConfigWatcher> watcher,
           platform::web::BasicAuthChecker checker);

  // True when the request may be served; otherwise its answer has been written.
  bool Admit(platform::http::ResponseWriter& w, const platform::http::Request& r);
  // The context for the next handshake: the current file's, or the last good one while the
  // file is broken (the requests on it are refused anyway).
  std::shared_ptr<const platform::http::TlsContext> HandshakeContext();

 private:
  std::shared_ptr<const platform::web::WebSnapshot> Snapshot();

  std::shared_ptr<platform::web::WebConfigWatcher> watcher_;
  platform::web::BasicAuthChecker checker_;
  FailedLogins failed_logins_;
  // Whether the last look found the file broken: the first good look after it is logged.
  std::atomic<bool> refusing_{false};
};

}  // namespace marlquist::server
