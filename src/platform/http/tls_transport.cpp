#include "platform/http/tls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/http/socket_io.h"

namespace marlquist::platform::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds of a waiting loop: far more than a live peer needs, so only the clock ends them.
constexpr int kMaxRounds = 100000;
constexpr unsigned char kHandshakeRecord = 0x16;
// How long the closing alert may wait for room in the socket's buffer.
constexpr std::chrono::milliseconds kCloseNotifyWait(500);
// A TLS record header is five bytes; these are how plain HTTP requests begin instead.
constexpr std::array<std::string_view, 5> kHttpOpenings = {"GET /", "HEAD ", "POST ", "PUT /",
                                                           "OPTIO"};

// Waits until the socket is ready for `events` or the deadline passes. True when ready (a
// closed or failed socket counts as ready: the next call reports it).
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (int round = 0; round < kMaxRounds; ++round) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

enum class Opening { kTls, kHttp, kOther };

bool MayBeHttp(std::string_view start) {
  return std::any_of(kHttpOpenings.begin(), kHttpOpenings.end(),
                     [&](std::string_view o) { return o.starts_with(start); });
}

// Reads the first bytes, as few as tell a TLS handshake from an HTTP request; they are kept in
// `got` for the handshake.
Opening ReadOpening(int fd, Clock::time_point deadline, std::string& got) {
  char buf[5];
  size_t have = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    if (have > 0 && static_cast<unsigned char>(buf[0]) == kHandshakeRecord) break;
    if (have > 0 && !MayBeHttp(std::string_view(buf, have))) return Opening::kOther;
    if (have == sizeof buf) return Opening::kHttp;
    if (!WaitReady(fd, POLLIN, deadline)) return Opening::kOther;
    ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Opening::kOther;
    have += static_cast<size_t>(n);
  }
  if (have == 0 || static_cast<unsigned char>(buf[0]) != kHandshakeRecord) return Opening::kOther;
  got.assign(buf, have);
  return Opening::kTls;
}

int BioRead(BIO* b, char* out, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (io->replayed < io->replay.size()) {
    size_t n = std::min(static_cast<size_t>(len), io->replay.size() - io->replayed);
    std::memcpy(out, io->replay.data() + io->replayed, n);
    io->replayed += n;
    return static_cast<int>(n);
  }
  if (io->deadline && !WaitReady(io->fd, POLLIN, *io->deadline)) return -1;
  for (int round = 0; round < kMaxRounds; ++round) {
    ssize_t n = ::recv(io->fd, out, static_cast<size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) break;
  }
  return -1;
}

// With a deadline every send waits for room within it; without, a blocking send is bounded by
// the socket's send time-out (the write-stall limit), which restarts with every byte taken.
int BioWrite(BIO* b, const char* in, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  const bool bounded = io->deadline.has_value();
  const int flags = MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0);
  for (int round = 0; round < kMaxRounds; ++round) {
    if (bounded && !WaitReady(io->fd, POLLOUT, *io->deadline)) return -1;
    ssize_t n = ::send(io->fd, in, static_cast<size_t>(len), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR || (bounded && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    break;
  }
  return -1;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "marlquist socket");
    if (m == nullptr) return m;
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

std::unique_ptr<TlsTransport> TlsTransport::Accept(int fd,
                                                   std::shared_ptr<const TlsContext> context,
                                                   Clock::time_point deadline) {
  std::string opening;
  switch (ReadOpening(fd, deadline, opening)) {
    case Opening::kHttp:
      detail::AnswerAndLinger(fd, kHttpToHttpsAnswer);
      return nullptr;
    case Opening::kOther:
      return nullptr;
    case Opening::kTls:
      break;
  }
  std::unique_ptr<TlsTransport> t(
      new TlsTransport(fd, std::move(context), std::move(opening), deadline));
  if (!t->Handshake()) return nullptr;
  return t;
}

TlsTransport::TlsTransport(int fd, std::shared_ptr<const TlsContext> context, std::string replay,
                           Clock::time_point deadline)
    : context_(std::move(context)) {
  io_.fd = fd;
  io_.replay = std::move(replay);
  io_.deadline = deadline;
  ssl_ = context_->NewConnection();
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = (ssl_ != nullptr && method != nullptr) ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    broken_ = true;
    return;
  }
  BIO_set_data(bio, &io_);
  SSL_set_bio(ssl_, bio, bio);
}

TlsTransport::~TlsTransport() {
  SendCloseNotify();
  SSL_free(ssl_);
  ERR_clear_error();
}

bool TlsTransport::Handshake() {
  if (broken_) return false;
  ERR_clear_error();
  if (SSL_accept(ssl_) != 1) {
    ERR_clear_error();
    broken_ = true;
    return false;
  }
  io_.deadline.reset();
  io_.replay = {};
  return true;
}

long TlsTransport::Read(iovec* iov, int count, int& err) {
  int i = 0;
  while (i < count && iov[i].iov_len == 0) ++i;
  if (i == count) return 0;
  size_t got = 0;
  if (SSL_read_ex(ssl_, iov[i].iov_base, iov[i].iov_len, &got) == 1) {
    return static_cast<long>(got);
  }
  const int e = SSL_get_error(ssl_, 0);
  ERR_clear_error();
  // The peer's closing alert, or (as unexpected ends are ignored) its plain close.
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  broken_ = true;
  err = ECONNRESET;
  return -1;
}

bool TlsTransport::Write(std::string_view data) {
  if (broken_ || closed_) return false;
  if (data.empty()) return true;
  size_t written = 0;
  if (SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1) return true;
  ERR_clear_error();
  broken_ = true;
  return false;
}

bool TlsTransport::WriteAll(std::string_view data) {
  return Write(data);
}

bool TlsTransport::WriteAll(std::string_view head, std::string_view body) {
  // A small answer goes out as one record, as the plain path sends it with one call.
  constexpr size_t kOneRecord = 16384;
  if (!body.empty() && head.size() + body.size() <= kOneRecord) {
    std::string joined;
    joined.reserve(head.size() + body.size());
    joined.append(head).append(body);
    return Write(joined);
  }
  return Write(head) && Write(body);
}

void TlsTransport::AnswerAndLinger(std::string_view answer) {
  if (!Write(answer)) return;
  CloseWrite();
  detail::Linger(io_.fd);
}

void TlsTransport::CloseWrite() {
  SendCloseNotify();
  ::shutdown(io_.fd, SHUT_WR);
}

void TlsTransport::SendCloseNotify() {
  if (broken_ || closed_ || ssl_ == nullptr) return;
  closed_ = true;
  // A client that has stopped reading does not hold the thread for long; a stop cuts the wait.
  io_.deadline = Clock::now() + kCloseNotifyWait;
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace marlquist::platform::http::detail
