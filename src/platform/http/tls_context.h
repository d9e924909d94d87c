#pragma once
// The inside of a TlsContext: the OpenSSL server context and what the handshake checks beyond
// it. Internal; only the TLS transport makes connections from it.

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/tls.h"

namespace marlquist::platform::http {

// Session ticket keys: a new key every `lifetime`, and the one before it kept for the tickets it
// made, so that a key read from memory opens at most two lifetimes of sessions. Safe for
// concurrent use.
class TicketKeys {
 public:
  struct Key {
    std::array<unsigned char, 16> name;
    std::array<unsigned char, 32> aes;   // AES-256-CBC
    std::array<unsigned char, 32> hmac;  // HMAC-SHA256
  };
  enum class Use {
    kUnknown,  // no ticket key of that name: a full handshake
    kCurrent,
    kPrevious,  // still opens its tickets; a new ticket replaces them
  };

  explicit TicketKeys(std::chrono::seconds lifetime = std::chrono::hours(24));
  ~TicketKeys();
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;

  // The key for a new ticket at `now`, made afresh once the current one is `lifetime` old.
  // Nothing when no random bytes could be had.
  std::optional<Key> ForNewTicket(std::chrono::steady_clock::time_point now);
  // The key that made a ticket named `name`, as seen at `now`.
  Use ForTicket(const unsigned char* name, std::chrono::steady_clock::time_point now, Key& key);

 private:
  void RotateIfDue(std::chrono::steady_clock::time_point now);  // with mu_ held

  const std::chrono::seconds lifetime_;
  std::mutex mu_;
  std::optional<Key> current_;                  // guarded by mu_
  std::optional<Key> previous_;                 // guarded by mu_
  std::chrono::steady_clock::time_point made_;  // guarded by mu_; when current_ was made
};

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

  TicketKeys& Tickets() const { return tickets_; }

 private:
  SSL_CTX* ctx_;
  mutable TicketKeys tickets_;
  std::vector<std::string> allowed_sans_;
  bool verify_chain_;
};

}  // namespace marlquist::platform::http
