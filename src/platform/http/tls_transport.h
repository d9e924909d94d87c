#pragma once
// A connection served over TLS: the first bytes told apart (a TLS handshake, a plain HTTP
// request, anything else), the handshake within its deadline, then records read and written on
// the connection's thread. Internal.

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/tls_context.h"
#include "platform/http/transport.h"

namespace marlquist::platform::http::detail {

// The answer to a plain HTTP request on the TLS port.
inline constexpr std::string_view kHttpToHttpsAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// What the socket does for OpenSSL: the bytes read before the handshake are handed back first,
// every wait is bounded by the deadline when one is set (the handshake's, the closing alert's),
// and sends never raise SIGPIPE.
struct SocketIo {
  int fd = -1;
  std::string replay;
  size_t replayed = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class TlsTransport final : public Transport {
 public:
  // Starts TLS on an accepted socket that it does not own. Null when the connection is to be
  // closed: a plain HTTP request (answered with kHttpToHttpsAnswer), other bytes, or a handshake
  // that failed or did not end by `deadline`.
  static std::unique_ptr<TlsTransport> Accept(int fd, std::shared_ptr<const TlsContext> context,
                                              std::chrono::steady_clock::time_point deadline);
  // Sends the closing alert unless the connection failed, waiting briefly for room.
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  long Read(iovec* iov, int count, int& err) override;
  bool WriteAll(std::string_view data) override;
  bool WriteAll(std::string_view head, std::string_view body) override;
  void AnswerAndLinger(std::string_view answer) override;
  void CloseWrite() override;

 private:
  TlsTransport(int fd, std::shared_ptr<const TlsContext> context, std::string replay,
               std::chrono::steady_clock::time_point deadline);
  bool Handshake();
  bool Write(std::string_view data);
  void SendCloseNotify();

  std::shared_ptr<const TlsContext> context_;
  SocketIo io_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;  // a fatal error: no more records, not even the closing alert
  bool closed_ = false;  // the closing alert is sent
};

}  // namespace marlquist::platform::http::detail
