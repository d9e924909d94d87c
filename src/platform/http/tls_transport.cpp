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

bool MayBeHttp(std::string_view start) {
  return std::any_of(kHttpOpenings.begin(), kHttpOpenings.end(),
                     [&](std::string_view o) { return o.starts_with(start); });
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
  if (!io->nonblocking) {
    auto deadline = io->deadline ? io->deadline : io->read_deadline;
    if (deadline && !WaitReady(io->fd, POLLIN, *deadline)) return -1;
  }
  const int flags = io->nonblocking ? MSG_DONTWAIT : 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    ssize_t n = ::recv(io->fd, out, static_cast<size_t>(len), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (io->nonblocking && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    break;
  }
  return -1;
}

// With a deadline every send waits for room within it; without, a blocking send is bounded by
// the socket's send time-out (the write-stall limit), which restarts with every byte taken.
int BioWrite(BIO* b, const char* in, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  const bool bounded = io->deadline.has_value() && !io->nonblocking;
  const int flags = MSG_NOSIGNAL | (bounded || io->nonblocking ? MSG_DONTWAIT : 0);
  for (int round = 0; round < kMaxRounds; ++round) {
    if (bounded && !WaitReady(io->fd, POLLOUT, *io->deadline)) return -1;
    ssize_t n = ::send(io->fd, in, static_cast<size_t>(len), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR || (bounded && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    if (io->nonblocking && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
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

Opening ClassifyOpening(std::string_view start) {
  if (start.empty()) return Opening::kMore;
  if (static_cast<unsigned char>(start[0]) == kHandshakeRecord) return Opening::kTls;
  if (!MayBeHttp(start.substr(0, 5))) return Opening::kOther;
  return start.size() >= 5 ? Opening::kHttp : Opening::kMore;
}

std::unique_ptr<TlsTransport> TlsTransport::Begin(int fd, std::shared_ptr<const TlsContext> context,
                                                  std::string opening) {
  std::unique_ptr<TlsTransport> t(new TlsTransport(fd, std::move(context), std::move(opening)));
  if (t->broken_) return nullptr;
  return t;
}

TlsStep TlsTransport::HandshakeStep() {
  if (broken_) return TlsStep::kFailed;
  ERR_clear_error();
  const int r = SSL_accept(ssl_);
  if (r == 1) {
    io_.replay = {};
    return TlsStep::kDone;
  }
  const int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
  if (e == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
  broken_ = true;
  return TlsStep::kFailed;
}

TlsStep TlsTransport::ReadAvailable(std::string& out, size_t max) {
  char buf[16384];
  while (max > 0 && !broken_) {
    size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf, std::min(max, sizeof buf), &got) == 1) {
      out.append(buf, got);
      max -= got;
      continue;
    }
    const int e = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
    if (e == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
    if (e != SSL_ERROR_ZERO_RETURN) broken_ = true;
    return TlsStep::kDone;
  }
  return broken_ ? TlsStep::kDone : TlsStep::kWantRead;
}

TlsTransport::TlsTransport(int fd, std::shared_ptr<const TlsContext> context, std::string replay)
    : context_(std::move(context)) {
  io_.fd = fd;
  io_.replay = std::move(replay);
  io_.nonblocking = true;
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

void TlsTransport::CloseWrite() {
  write_ended_ = true;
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
