#pragma once
// The gate in front of every route when a web configuration file is in use: a broken file
// refuses everything with 500, the configured headers are set, and basic auth is checked before
// anything else (the rate limit included) runs.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/http.h"
#include "platform/http/tls.h"
#include "platform/web/basic_auth.h"
#include "platform/web/web_config_watcher.h"

namespace marlquist::server {

class WebGuard {
 public:
  // `tls` says whether the port serves TLS; a file that later switches TLS on or off is
  // refused until a restart, since the listening socket cannot change its kind.
  WebGuard(std::shared_ptr<platform::web::WebConfigWatcher> watcher, bool tls);

  // True when the request may be served; otherwise its answer has been written.
  bool Admit(platform::http::ResponseWriter& w, const platform::http::Request& r);
  // The context for the next handshake: the current file's, or the last good one while the
  // file is broken (the requests on it are refused anyway).
  std::shared_ptr<const platform::http::TlsContext> HandshakeContext();

 private:
  // The fault that refuses every request, or an empty text.
  std::string Fault(const platform::web::WebSnapshot& snap) const;
  void LogChange(const std::shared_ptr<const platform::web::WebSnapshot>& snap,
                 const std::string& fault);

  std::shared_ptr<platform::web::WebConfigWatcher> watcher_;
  bool tls_;
  platform::web::BasicAuthChecker checker_;
  std::mutex log_mu_;
  // The snapshot last logged about, kept so a new one can never share its address.
  std::shared_ptr<const platform::web::WebSnapshot> logged_;
  // Whether the last logged snapshot refused requests: a good one after it is worth a line.
  std::atomic<bool> refusing_{false};
};

}  // namespace marlquist::server
