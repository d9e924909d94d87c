#include "server/web_guard.h"

#include "logger/logger.h"

namespace marlquist::server {

namespace http = platform::http;
namespace web = platform::web;

WebGuard::WebGuard(std::shared_ptr<web::WebConfigWatcher> watcher) : watcher_(std::move(watcher)) {}

WebGuard::WebGuard(std::shared_ptr<web::WebConfigWatcher> watcher, web::BasicAuthChecker checker)
    : watcher_(std::move(watcher)), checker_(std::move(checker)) {}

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
  const std::vector<std::string_view> headers = r.HeaderValues("Authorization");
  if (headers.size() > 1) {
    // A proxy in front may take another of them than this check would: who asked is unclear.
    http::WriteError(w, "Bad Request", 400);
    return false;
  }
  auto credentials = web::ParseBasicAuthorization(headers.empty() ? "" : headers.front());
  web::AuthResult result = web::AuthResult::kDenied;
  if (credentials) {
    result = checker_.Verify(snap->config.users, *credentials, snap->config.dummy_cost);
  }
  if (result == web::AuthResult::kAllowed) return true;
  if (result == web::AuthResult::kBusy) {
    w.SetHeader("Retry-After", "1");
    http::WriteError(w, "Service Unavailable", 503);
    return false;
  }
  // A request without the header is a client's usual first step, not a guess.
  if (!headers.empty()) {
    if (auto line = failed_logins_.Count(r.remote)) MQ_WARNF("{}", *line);
  }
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
