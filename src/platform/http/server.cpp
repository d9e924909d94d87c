// The connection side of the server: the accept loop and one thread per connection reading
// requests with Beast's parser. The only translation unit that includes Beast (it is slow to
// compile); everything else of the layer lives in plain C++ files.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <limits>
#include <thread>

#include "platform/http/ascii.h"
#include "platform/http/conn_registry.h"
#include "platform/http/http.h"
#include "platform/http/listener.h"
#include "platform/http/target.h"
#include "platform/http/wire.h"

namespace marlquist::platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using detail::ConnRegistry;

// The request header may take 1 MiB plus the 4096 bytes of slack the reference server allows.
constexpr std::uint32_t kMaxHeaderBytes = (1u << 20) + 4096;

// A blocking byte stream over a socket descriptor that it does not own.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    iovec iov[8];
    int count = 0;
    std::size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < 8; ++it) {
      net::mutable_buffer b(*it);
      iov[count++] = iovec{b.data(), b.size()};
      total += b.size();
    }
    ec = {};
    if (total == 0) return 0;
    for (;;) {
      ssize_t n = ::readv(fd_, iov, count);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  int fd_;
};

// Keeps the request line and header fields as owned strings; bodies are read and dropped.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  int transfer_encodings = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v,
                       error_code& ec) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
    if (f == bhttp::field::transfer_encoding) ++transfer_encodings;
    ec = {};
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends a last answer and closes our side, then reads what the client still sends for a short
// while, so that closing with unread data does not reset the connection before the client has
// read the answer.
void AnswerAndLinger(int fd, std::string_view answer) {
  if (!WriteAll(fd, answer)) return;
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char scratch[16384];
  for (int rounds = 0; rounds < 100000; ++rounds) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    if (::read(fd, scratch, sizeof scratch) <= 0) return;
  }
}

bool ConnectionHas(const RequestParser& p, std::string_view token) {
  for (const auto& [name, value] : p.fields) {
    if (detail::EqualFold(name, "Connection") && detail::HasToken(value, token)) return true;
  }
  return false;
}

// Checks a parsed header the way the reference server does; returns the error answer, or an
// empty string when the request may be served.
std::string Refusal(const RequestParser& p, bool target_ok) {
  if (!target_ok) return detail::ErrorAnswer(400);
  if (p.version >= 11 && p.transfer_encodings > 0) {
    std::string_view te;
    for (const auto& [name, value] : p.fields) {
      if (detail::EqualFold(name, "Transfer-Encoding")) te = value;
    }
    if (p.transfer_encodings != 1 || !detail::EqualFold(te, "chunked")) {
      return detail::ErrorAnswer(501, {}, "Unsupported transfer encoding");
    }
  }
  int hosts = 0;
  std::string_view host;
  for (const auto& [name, value] : p.fields) {
    if (detail::EqualFold(name, "Host")) {
      ++hosts;
      host = value;
    }
  }
  if (hosts > 1) return detail::ErrorAnswer(400);
  if (p.version >= 11 && hosts == 0 && p.method != "CONNECT") {
    return detail::ErrorAnswer(400, "missing required Host header");
  }
  if (!detail::ValidHost(host)) return detail::ErrorAnswer(400, "malformed Host header");
  return {};
}

// True when the request line ends in a well-formed "HTTP/x.y" that is not 1.0 or 1.1 (the parser
// refuses those before the version can be answered).
bool OtherHttpVersion(std::string_view data) {
  std::string_view line = data.substr(0, data.find("\r\n"));
  std::string_view v = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return line.find(' ') != line.rfind(' ') && v.size() == 8 && v.starts_with("HTTP/") &&
         digit(v[5]) && v[6] == '.' && digit(v[7]) && v != "HTTP/1.0" && v != "HTTP/1.1";
}

std::string ReadErrorAnswer(const error_code& ec, const RequestParser& p, std::string_view data) {
  if (ec == bhttp::error::header_limit) return detail::ErrorAnswer(431);
  if (ec == bhttp::error::bad_transfer_encoding && p.transfer_encodings > 0) {
    return detail::ErrorAnswer(501, {}, "Unsupported transfer encoding");
  }
  if (ec == bhttp::error::bad_version && OtherHttpVersion(data)) {
    return detail::ErrorAnswer(505, "unsupported protocol version");
  }
  // Every parse error of the request is the client's fault; socket errors mean it has gone.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return detail::ErrorAnswer(400);
  }
  return {};
}

// Serves requests on one connection until it closes, is cut off, or a request asks to close.
void ServeRequests(int fd, uint64_t id, ConnRegistry& reg, const Handler& handler) {
  FdStream stream(fd);
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    try {
      bhttp::read_header(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
    }
    if (ec) {
      if (ec == bhttp::error::end_of_stream) return;
      auto data = buffer.cdata();
      std::string answer = ReadErrorAnswer(
          ec, parser, std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (!answer.empty()) AnswerAndLinger(fd, answer);
      return;
    }

    detail::TargetParts parts;
    bool target_ok = detail::SplitTarget(parser.method, parser.target, parts);
    if (std::string refusal = Refusal(parser, target_ok); !refusal.empty()) {
      AnswerAndLinger(fd, refusal);
      return;
    }

    const bool head = parser.method == "HEAD";
    bool close = parser.version >= 11 ? ConnectionHas(parser, "close")
                                      : !ConnectionHas(parser, "keep-alive");
    std::string_view expect;
    for (const auto& [name, value] : parser.fields) {
      if (detail::EqualFold(name, "Expect")) expect = value;
    }
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    ResponseWriter w;
    bool run_handler = true;
    if (detail::HasToken(expect, "100-continue")) {
      // The body is read before the handler runs, so the client may send it right away.
      if (parser.version >= 11 && has_body && !WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return;
      }
    } else if (!expect.empty()) {
      w.SetHeader("Connection", "close");
      w.SetHeader("Content-Length", "0");
      w.WriteHeader(417);
      run_handler = false;
    }
    if (!parser.is_done()) {
      bhttp::read(stream, buffer, parser, ec);
      if (ec) {
        std::string answer = ReadErrorAnswer(ec, parser, {});
        if (!answer.empty()) AnswerAndLinger(fd, answer);
        return;
      }
    }

    Request req;
    req.method = parser.method;
    req.target = parser.target;
    req.path = parts.path;
    req.query = parts.query;
    req.has_query = parts.has_query;
    req.version = parser.version;
    req.headers.reserve(parser.fields.size());
    for (const auto& [name, value] : parser.fields) req.headers.emplace_back(name, value);

    if (!reg.BeginActive(id)) return;
    if (run_handler) {
      try {
        handler(w, req);
      } catch (...) {
        // A failing handler leaves nothing sound to send; drop the connection.
        reg.EndActive(id);
        return;
      }
    }
    close = close || reg.ShuttingDown() || detail::HasToken(w.GetHeader("Connection"), "close");
    detail::WireOptions options{head, parser.version, close};
    bool written = WriteAll(fd, detail::SerializeResponse(w, options));
    bool may_continue = reg.EndActive(id);
    if (!written || close || !may_continue) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

void ConnectionThread(std::shared_ptr<ConnRegistry> reg, std::shared_ptr<const Handler> handler,
                      int fd, uint64_t id) {
  try {
    ServeRequests(fd, id, *reg, *handler);
  } catch (...) {
    // Nothing may escape a connection thread; the connection is simply closed.
  }
  reg->Remove(id);
  ::close(fd);
}

void TuneConnection(int fd) {
  int one = 1, idle = 15, interval = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Dead peers of idle connections are found by the kernel, since requests have no time-outs.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Starts the thread of one accepted connection with SIGINT and SIGTERM blocked, so that the
// process's signal watcher stays their only receiver. False when no thread could be made.
bool SpawnConnection(std::shared_ptr<ConnRegistry> reg, std::shared_ptr<const Handler> handler,
                     int fd, uint64_t id) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  bool ok = true;
  try {
    std::thread(ConnectionThread, std::move(reg), std::move(handler), fd, id).detach();
  } catch (...) {
    ok = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

base::Error ClosedError() {
  return base::Error("http: Server closed", kErrServerClosed);
}

}  // namespace

struct Server::Impl {
  std::string address;
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<ConnRegistry> reg = std::make_shared<ConnRegistry>();
};

Server::Server(std::string address, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->handler = std::make_shared<const Handler>(std::move(handler));
}

Server::~Server() {
  impl_->reg->CutAll();
}

base::Error Server::ListenAndServe() {
  ConnRegistry& reg = *impl_->reg;
  if (reg.ShuttingDown()) return ClosedError();
  auto listened = detail::Listen(impl_->address);
  if (!listened) return listened.error();
  const int lfd = *listened;
  if (!reg.SetListener(lfd, detail::LocalPort(lfd))) {
    ::close(lfd);
    return ClosedError();
  }
  std::optional<base::Error> failure;
  auto backoff = std::chrono::milliseconds(5);
  while (!failure) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (reg.ShuttingDown()) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end, like the reference server.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      failure = base::Error(
          fmt::format("accept tcp {}: accept4: {}", impl_->address, std::strerror(err)));
      break;
    }
    backoff = std::chrono::milliseconds(5);
    uint64_t id = reg.Add(fd);
    if (id == 0) {
      ::close(fd);
      break;
    }
    TuneConnection(fd);
    if (!SpawnConnection(impl_->reg, impl_->handler, fd, id)) {
      reg.Remove(id);
      ::close(fd);
    }
  }
  reg.ClearListener();
  ::close(lfd);
  if (failure) return *failure;
  return ClosedError();
}

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->reg->Shutdown(deadline);
}

int Server::BoundPort() const {
  return impl_->reg->BoundPort();
}

}  // namespace marlquist::platform::http
