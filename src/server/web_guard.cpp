#include "server/web_guard.h"

#include "logger/logger.h"

namespace marlquist::server {

namespace http = platform::http;
namespace web = platform::web;

WebGuard::WebGuard(std::shared_ptr<web::WebConfigWatcher> watcher) : watcher_(std::move(watcher)) {}

std::shared_ptr<const web::WebSnapshot> WebGuard::Snapshot() {
  bool new_error = false;
  std::shared_ptr<const web::WebSnapshot> snap = watcher_->Current(&new_error);
  // Whichever look finds a broken file first, a handshake's or a request's, says so once.
  if (!snap->error.empty()) {
    if (new_error) {
      MQ_ERRORF("Unable to use web config file, every request is refused: {}", snap->error);
    }
    refusing_.store(true, std::memory_order_relaxed);
  } else if (refusing_.load(std::memory_order_relaxed) &&
             refusing_.exchange(false, std::memory_order_relaxed)) {
    MQ_INFOF("Web config file is usable again");
  }
  return snap;
}

bool WebGuard::Admit(http::ResponseWriter& w, const http::Request& r) {
  std::shared_ptr<const web::WebSnapshot> snap = Snapshot();
  if (!snap->error.empty()) {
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
  std::shared_ptr<const web::WebSnapshot> snap = Snapshot();
  if (snap->tls) return snap->tls;
  return watcher_->TlsForHandshake();
}

}  // namespace marlquist::server
