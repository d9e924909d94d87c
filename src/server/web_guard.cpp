#include "server/web_guard.h"

#include "logger/logger.h"

namespace marlquist::server {

namespace http = platform::http;
namespace web = platform::web;

WebGuard::WebGuard(std::shared_ptr<web::WebConfigWatcher> watcher, bool tls)
    : watcher_(std::move(watcher)), tls_(tls) {}

std::string WebGuard::Fault(const web::WebSnapshot& snap) const {
  if (!snap.error.empty()) return snap.error;
  if (tls_ && !snap.tls)
    return "tls_server_config was removed; TLS can only be turned off by a restart";
  if (!tls_ && snap.tls)
    return "tls_server_config was added; TLS can only be turned on by a restart";
  return {};
}

void WebGuard::LogChange(const std::shared_ptr<const web::WebSnapshot>& snap,
                         const std::string& fault) {
  std::lock_guard lock(log_mu_);
  if (logged_ == snap) return;
  const bool was_broken = refusing_.load(std::memory_order_relaxed);
  logged_ = snap;
  refusing_.store(!fault.empty(), std::memory_order_relaxed);
  if (!fault.empty()) {
    MQ_ERRORF("Unable to use web config file, every request is refused: {}", fault);
  } else if (was_broken) {
    MQ_INFOF("Web config file is usable again");
  }
}

bool WebGuard::Admit(http::ResponseWriter& w, const http::Request& r) {
  std::shared_ptr<const web::WebSnapshot> snap = watcher_->Current();
  const std::string fault = Fault(*snap);
  if (!fault.empty() || refusing_.load(std::memory_order_relaxed)) LogChange(snap, fault);
  if (!fault.empty()) {
    http::WriteError(w, "Internal Server Error", 500);
    return false;
  }
  for (const auto& [name, value] : snap->config.headers) w.SetHeader(name, value);
  if (snap->config.users.empty()) return true;
  auto credentials = web::ParseBasicAuthorization(r.Header("Authorization"));
  if (credentials && checker_.Check(snap->config.users, *credentials)) return true;
  w.SetHeader("WWW-Authenticate", "Basic");
  http::WriteError(w, "Unauthorized", 401);
  return false;
}

std::shared_ptr<const http::TlsContext> WebGuard::HandshakeContext() {
  std::shared_ptr<const web::WebSnapshot> snap = watcher_->Current();
  if (snap->tls && Fault(*snap).empty()) return snap->tls;
  return watcher_->TlsForHandshake();
}

}  // namespace marlquist::server
