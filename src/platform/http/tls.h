#pragma once
// TLS for the HTTP server: a context built from PEM text, chosen afresh for each new connection
// so that certificates and keys rotate without a restart. Only TLS 1.2 and 1.3 are ever served.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace marlquist::platform::http {

// What a client must show, in the exporter-toolkit's terms.
enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

struct TlsOptions {
  std::string cert_pem;  // the server's certificate chain, leaf first
  std::string key_pem;   // its private key
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_pem;              // the CAs client certificates are verified against
  std::vector<std::string> allowed_sans;  // a verified client certificate must hold one; empty: any
  int min_version = 12;                   // 12 or 13 (TLS 1.2, TLS 1.3)
  int max_version = 13;                   // 12 or 13
  std::vector<std::string> cipher_suites;  // OpenSSL names of TLS 1.2 suites; empty: the defaults
  std::vector<std::string> curves;  // OpenSSL group names ("X25519", "P-256"); empty: defaults
  bool prefer_server_cipher_suites = true;
};

// An immutable server context, shared by every connection that uses it.
class TlsContext;

// Builds a context; the error says what is wrong (a key that does not match its certificate, a
// CA text with no certificate, an unknown suite or group).
base::Result<std::shared_ptr<const TlsContext>> MakeTlsContext(const TlsOptions& options);

// The context for the next connection; null closes the connection unanswered. Called on the
// connection's own thread, before its handshake.
using TlsSource = std::function<std::shared_ptr<const TlsContext>()>;

// How long a client may take to complete its handshake.
inline constexpr std::chrono::milliseconds kHandshakeLimit = std::chrono::seconds(10);

}  // namespace marlquist::platform::http
