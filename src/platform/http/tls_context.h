#pragma once
// The inside of a TlsContext: the OpenSSL server context and what the handshake checks beyond
// it. Internal; only the TLS transport makes connections from it.

#include <openssl/types.h>

#include <string>
#include <vector>

#include "platform/http/tls.h"

namespace marlquist::platform::http {

class TlsContext {
 public:
  // Takes `ctx` over. `verify_chain`: client certificates are verified against the CAs.
  TlsContext(SSL_CTX* ctx, std::vector<std::string> allowed_sans, bool verify_chain);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A new server-side connection object, or null when OpenSSL is out of memory.
  SSL* NewConnection() const;

  // The handshake's check of a client certificate, once one is sent: its chain in the verifying
  // modes (the others take any certificate), then the allowed SANs.
  bool CheckClient(X509_STORE_CTX* store) const;
  // Whether the certificate holds one of the allowed SANs (always, when none are set).
  bool AllowsPeer(X509* cert) const;

 private:
  SSL_CTX* ctx_;
  std::vector<std::string> allowed_sans_;
  bool verify_chain_;
};

}  // namespace marlquist::platform::http
