#pragma once
// A connection served over TLS: the first bytes told apart (a TLS handshake, a plain HTTP
// request, anything else), the handshake in non-blocking steps on the event loop, then records
// read there without waiting or, while a request runs, on a worker with waiting calls. Internal.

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
  std::optional<std::chrono::steady_clock::time_point> read_deadline;  // reads only
  bool nonblocking = false;  // never wait: report "try again" to OpenSSL instead
};

// How the first bytes of a connection on the TLS port begin.
enum class Opening { kTls, kHttp, kOther, kMore };
// Tells a TLS handshake from a plain HTTP request from anything else, once enough bytes are in.
Opening ClassifyOpening(std::string_view start);

// What a step of non-blocking TLS work came to.
enum class TlsStep { kDone, kWantRead, kWantWrite, kFailed };

class TlsTransport final : public Transport {
 public:
  // Starts TLS without waiting on a non-blocking socket it does not own; `opening` holds the
  // bytes already read. Null when no session could be made.
  static std::unique_ptr<TlsTransport> Begin(int fd, std::shared_ptr<const TlsContext> context,
                                             std::string opening);
  // One non-blocking round of the handshake.
  TlsStep HandshakeStep();
  // Reads what is there without waiting, appending at most `max` bytes to `out`. kDone: the
  // peer ended the stream or it failed; kWantRead/kWantWrite: nothing more for now.
  TlsStep ReadAvailable(std::string& out, size_t max);
  // Switches between waiting calls (a worker's) and non-blocking ones (the event loop's).
  void SetNonBlocking(bool on) { io_.nonblocking = on; }

  // Sends the closing alert unless the connection failed, waiting briefly for room.
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  long Read(iovec* iov, int count, int& err) override;
  bool WriteAll(std::string_view data) override;
  bool WriteAll(std::string_view head, std::string_view body) override;
  void CloseWrite() override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    io_.read_deadline = deadline;
  }

 private:
  TlsTransport(int fd, std::shared_ptr<const TlsContext> context, std::string replay);
  bool Write(std::string_view data);
  void SendCloseNotify();

  std::shared_ptr<const TlsContext> context_;
  SocketIo io_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;  // a fatal error: no more records, not even the closing alert
  bool closed_ = false;  // the closing alert is sent
};

}  // namespace marlquist::platform::http::detail
