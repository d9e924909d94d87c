#pragma once
// Keeps the web configuration current: the file is looked at again whenever it changes, so
// certificates, keys and users rotate without a restart. A broken new content is never served
// past: the snapshot then carries the error, and callers refuse every request.

#include <functional>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/http/tls.h"
#include "platform/web/web_config.h"

namespace marlquist::platform::web {

struct WebSnapshot {
  // Empty when the file is good.
  std::string error;
  WebConfig config;
  // The context built from config.tls; null without TLS.
  std::shared_ptr<const http::TlsContext> tls;
};

class WebConfigWatcher {
 public:
  // Builds a TLS context; http::MakeTlsContext unless a test gives its own.
  using TlsFactory =
      std::function<base::Result<std::shared_ptr<const http::TlsContext>>(const http::TlsOptions&)>;

  // Loads the file once; an error here means the process must not serve at all.
  static base::Result<std::shared_ptr<WebConfigWatcher>> Open(std::string path);
  static base::Result<std::shared_ptr<WebConfigWatcher>> Open(std::string path,
                                                              TlsFactory make_tls);

  // The snapshot for the current file content; reloads first when the file changed. Safe for
  // concurrent use; cheap when nothing changed (a stat of the file and of each file it names,
  // no allocation). The file and the files it names count as changed when their inode, size,
  // modification or change time differ from when they were last read.
  //
  // `new_error`, when given, is set true only on the call that found a broken content whose
  // error differs from the previous snapshot's, so that the caller logs one line per change.
  // Switching TLS on or off is refused while running: the listener was set up for one of them.
  // So is weakening the protection the file gave at start: a blank file when it was not blank,
  // no users when there were, client certificates no longer required or verified, or no allowed
  // SANs when there were. Such a content is broken until a restart.
  std::shared_ptr<const WebSnapshot> Current(bool* new_error = nullptr);
  // The last good TLS context, for handshakes while a broken file is in place (every request on
  // such a connection is refused anyway).
  std::shared_ptr<const http::TlsContext> TlsForHandshake();
  bool TlsAtStart() const;

 private:
  WebConfigWatcher() = default;  // made by Open only
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace marlquist::platform::web
