#include "platform/web/web_config_watcher.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/web/file_stamp.h"

namespace marlquist::platform::web {

namespace {

// What one reading of the configuration saw: the files it read (the configuration first), their
// stamps from just before they were read, and the snapshot made of them. Never changed once
// published, so readers compare against it without a lock.
struct Reading {
  std::vector<std::string> paths;
  std::vector<FileStamp> stamps;
  std::shared_ptr<const WebSnapshot> snapshot;
};

// What the configuration protected at start. Live changes may keep or strengthen it; weakening
// it needs a restart, so that a half-written or emptied file never opens the endpoint.
struct Protection {
  bool content = false;        // the file held a document
  bool users = false;          // basic auth users
  bool cert_required = false;  // a client certificate is required for the handshake
  bool cert_verified = false;  // a client certificate sent is verified against the CAs
  bool sans = false;           // a client certificate must hold one of the allowed SANs

  static Protection Of(const WebConfig& c) {
    Protection p;
    p.content = !c.blank;
    p.users = !c.users.empty();
    if (c.tls) {
      const http::ClientAuth a = c.tls->client_auth;
      p.cert_required = a == http::ClientAuth::kRequireAnyClientCert ||
                        a == http::ClientAuth::kRequireAndVerifyClientCert;
      p.cert_verified = a == http::ClientAuth::kVerifyClientCertIfGiven ||
                        a == http::ClientAuth::kRequireAndVerifyClientCert;
      p.sans = !c.tls->allowed_sans.empty();
    }
    return p;
  }

  // Why `now` protects less than this, or nothing when it does not.
  std::string Weakened(const Protection& now) const {
    if (content && !now.content) {
      return "web configuration: the file was not empty at start; an empty file needs a restart";
    }
    if (users && !now.users) {
      return "basic_auth_users: users were set at start; removing them needs a restart";
    }
    if (cert_required && !now.cert_required) {
      return "tls_server_config: client certificates were required at start; not requiring them "
             "needs a restart";
    }
    if (cert_verified && !now.cert_verified) {
      return "tls_server_config: client certificates were verified at start; not verifying them "
             "needs a restart";
    }
    if (sans && !now.sans) {
      return "tls_server_config: client_allowed_sans were set at start; removing them needs a "
             "restart";
    }
    return {};
  }
};

bool Unchanged(const Reading& r) {
  for (std::size_t i = 0; i < r.paths.size(); ++i) {
    if (!(StampOf(r.paths[i]) == r.stamps[i])) return false;
  }
  return true;
}

}  // namespace

struct WebConfigWatcher::Impl {
  std::string path;
  TlsFactory make_tls;
  bool tls_at_start = false;
  Protection at_start;

  std::mutex reload_mu;  // one reading at a time
  std::mutex mu;
  std::shared_ptr<const Reading> reading;                 // guarded by mu
  std::shared_ptr<const http::TlsContext> last_good_tls;  // guarded by mu

  std::shared_ptr<const Reading> Latest() {
    std::lock_guard lock(mu);
    return reading;
  }

  // Reads the configuration afresh. `previous` is null at start.
  std::shared_ptr<const Reading> Read(const Reading* previous) {
    auto next = std::make_shared<Reading>();
    // Every stamp is taken before its file is read (the named files' by the decoding), so a
    // change made during the reading is seen next time.
    const FileStamp config_stamp = StampOf(path);
    std::vector<NamedFile> named;
    auto config = LoadWebConfig(path, &named);
    next->paths.push_back(path);
    next->stamps.push_back(config_stamp);
    for (NamedFile& f : named) {
      next->paths.push_back(std::move(f.path));
      next->stamps.push_back(f.stamp);
    }

    auto snap = std::make_shared<WebSnapshot>();
    std::string weakened;
    if (config && previous != nullptr) weakened = at_start.Weakened(Protection::Of(*config));
    if (!config) {
      snap->error = config.error().message();
    } else if (!weakened.empty()) {
      snap->error = std::move(weakened);
    } else if (previous != nullptr && config->tls.has_value() != tls_at_start) {
      snap->error = tls_at_start
                        ? "tls_server_config: TLS was on at start; turning it off needs a restart"
                        : "tls_server_config: TLS was off at start; turning it on needs a restart";
    } else if (config->tls) {
      auto ctx = make_tls(*config->tls);
      if (!ctx) {
        snap->error = "tls_server_config: " + ctx.error().message();
      } else {
        snap->tls = std::move(*ctx);
        snap->config = std::move(*config);
      }
    } else {
      snap->config = std::move(*config);
    }
    next->snapshot = std::move(snap);
    return next;
  }

  void Publish(std::shared_ptr<const Reading> r) {
    std::lock_guard lock(mu);
    if (r->snapshot->error.empty() && r->snapshot->tls != nullptr) {
      last_good_tls = r->snapshot->tls;
    }
    reading = std::move(r);
  }
};

base::Result<std::shared_ptr<WebConfigWatcher>> WebConfigWatcher::Open(std::string path) {
  return Open(std::move(path), [](const http::TlsOptions& o) { return http::MakeTlsContext(o); });
}

base::Result<std::shared_ptr<WebConfigWatcher>> WebConfigWatcher::Open(std::string path,
                                                                       TlsFactory make_tls) {
  auto impl = std::make_shared<Impl>();
  impl->path = std::move(path);
  impl->make_tls = std::move(make_tls);
  auto first = impl->Read(nullptr);
  if (!first->snapshot->error.empty()) return base::Error(first->snapshot->error);
  impl->tls_at_start = first->snapshot->tls != nullptr;
  impl->at_start = Protection::Of(first->snapshot->config);
  impl->Publish(std::move(first));
  auto w = std::shared_ptr<WebConfigWatcher>(new WebConfigWatcher());
  w->impl_ = std::move(impl);
  return w;
}

std::shared_ptr<const WebSnapshot> WebConfigWatcher::Current(bool* new_error) {
  if (new_error != nullptr) *new_error = false;
  auto r = impl_->Latest();
  if (Unchanged(*r)) return r->snapshot;
  std::lock_guard reload(impl_->reload_mu);
  // Another caller may have read the new content while this one waited.
  r = impl_->Latest();
  if (Unchanged(*r)) return r->snapshot;
  auto next = impl_->Read(r.get());
  const std::string& error = next->snapshot->error;
  if (new_error != nullptr && !error.empty() && error != r->snapshot->error) *new_error = true;
  auto snap = next->snapshot;
  impl_->Publish(std::move(next));
  return snap;
}

std::shared_ptr<const http::TlsContext> WebConfigWatcher::TlsForHandshake() {
  std::lock_guard lock(impl_->mu);
  return impl_->last_good_tls;
}

bool WebConfigWatcher::TlsAtStart() const {
  return impl_->tls_at_start;
}

}  // namespace marlquist::platform::web
