// Serving one connection: requests read with Beast's parser, answers written by hand. The only
// translation unit that includes Beast (it is slow to compile); the rest of the layer is plain
// C++.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>

#include "platform/http/ascii.h"
#include "platform/http/connection.h"
#include "platform/http/request_checks.h"
#include "platform/http/target.h"
#include "platform/http/tls_transport.h"
#include "platform/http/transport.h"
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

// Beast's view of the connection's transport: blocking reads.
class TransportStream {
 public:
  explicit TransportStream(detail::Transport& transport) : transport_(transport) {}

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
    int err = 0;
    long n = transport_.Read(iov, count, err);
    if (n > 0) return static_cast<std::size_t>(n);
    ec = n == 0 ? error_code(net::error::eof) : error_code(err, boost::system::system_category());
    return 0;
  }

 private:
  detail::Transport& transport_;
};

// Keeps the request line and header fields as owned strings; bodies are read and dropped.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  detail::ParsedHeader head;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v,
                       error_code& ec) override {
    head.method.assign(m.data(), m.size());
    head.target.assign(t.data(), t.size());
    head.version = static_cast<unsigned>(v);
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    head.fields.emplace_back(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
    if (f == bhttp::field::transfer_encoding) ++head.transfer_encodings;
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

std::string ReadErrorAnswer(const error_code& ec, const RequestParser& p, std::string_view data) {
  if (ec == bhttp::error::header_limit) return detail::ErrorAnswer(431);
  if (ec == bhttp::error::bad_transfer_encoding && p.head.transfer_encodings > 0) {
    return detail::ErrorAnswer(501, {}, "Unsupported transfer encoding");
  }
  if (ec == bhttp::error::bad_version && detail::OtherHttpVersion(data)) {
    return detail::ErrorAnswer(505, "unsupported protocol version");
  }
  // Every parse error of the request is the client's fault; socket errors mean it has gone.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return detail::ErrorAnswer(400);
  }
  return {};
}

// Reads one request header into `parser`. False when the connection is to end: the client
// closed it, or sent something that has been answered with an error.
bool ReadHeader(detail::Transport& io, TransportStream& stream, beast::flat_buffer& buffer,
                RequestParser& parser) {
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  try {
    bhttp::read_header(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  }
  if (!ec) return true;
  if (ec == bhttp::error::end_of_stream) return false;
  auto data = buffer.cdata();
  std::string answer = ReadErrorAnswer(
      ec, parser, std::string_view(static_cast<const char*>(data.data()), data.size()));
  if (!answer.empty()) io.AnswerAndLinger(answer);
  return false;
}

// Answers a header that may not be served and reports true; otherwise fills `parts`.
bool Refused(detail::Transport& io, const detail::ParsedHeader& h, detail::TargetParts& parts) {
  bool target_ok = detail::SplitTarget(h.method, h.target, parts);
  std::string refusal = detail::Refusal(h, target_ok);
  if (refusal.empty()) return false;
  io.AnswerAndLinger(refusal);
  return true;
}

// Meets the request's expectation and reads its body, which is dropped. An expectation other
// than 100-continue gets a 417 in `w`, and `run_handler` false. False when the connection is to
// end.
bool ReadBody(detail::Transport& io, TransportStream& stream, beast::flat_buffer& buffer,
              RequestParser& parser, ResponseWriter& w, bool& run_handler) {
  const detail::ParsedHeader& h = parser.head;
  std::string_view expect = detail::LastValue(h, "Expect");
  const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
  run_handler = true;
  if (detail::HasToken(expect, "100-continue")) {
    // The body is read before the handler runs, so the client may send it right away.
    if (h.version >= 11 && has_body && !io.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
  } else if (!expect.empty()) {
    w.SetHeader("Connection", "close");
    w.SetHeader("Content-Length", "0");
    w.WriteHeader(417);
    run_handler = false;
  }
  if (parser.is_done()) return true;
  error_code ec;
  bhttp::read(stream, buffer, parser, ec);
  if (!ec) return true;
  std::string answer = ReadErrorAnswer(ec, parser, {});
  if (!answer.empty()) io.AnswerAndLinger(answer);
  return false;
}

// Runs the handler into `w` with the connection marked busy. False when the connection was cut
// meanwhile or the handler failed: there is nothing sound to send, so it ends.
bool Handle(ConnRegistry& reg, uint64_t id, const Handler& handler, const detail::ParsedHeader& h,
            const detail::TargetParts& parts, bool run_handler, ResponseWriter& w,
            std::string_view remote) {
  Request req;
  req.remote = remote;
  req.method = h.method;
  req.target = h.target;
  req.path = parts.path;
  req.query = parts.query;
  req.has_query = parts.has_query;
  req.version = h.version;
  req.headers.reserve(h.fields.size());
  for (const auto& [name, value] : h.fields) req.headers.emplace_back(name, value);

  if (!reg.BeginActive(id)) return false;
  if (!run_handler) return true;
  try {
    handler(w, req);
  } catch (...) {
    reg.EndActive(id);
    return false;
  }
  return true;
}

// Sends the answer and clears the busy mark. False when the connection is to end: the write
// failed, the request or the answer asked to close, or the server is stopping.
bool WriteAnswer(detail::Transport& io, ConnRegistry& reg, uint64_t id,
                 const detail::ParsedHeader& h, const ResponseWriter& w, bool close) {
  close = close || reg.ShuttingDown() || detail::HasToken(w.GetHeader("Connection"), "close");
  detail::WireOptions options{h.method == "HEAD", h.version, close};
  std::string_view body;
  const std::string head_bytes = detail::SerializeHead(w, options, &body);
  bool written = io.WriteAll(head_bytes, body);
  bool may_continue = reg.EndActive(id);
  if (written && !close && may_continue) return true;
  io.CloseWrite();
  return false;
}

// Serves requests on one connection until it closes, is cut off, or a request asks to close.
void ServeRequests(detail::Transport& io, uint64_t id, ConnRegistry& reg, const Handler& handler,
                   std::string_view remote) {
  TransportStream stream(io);
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    if (!ReadHeader(io, stream, buffer, parser)) return;
    const detail::ParsedHeader& h = parser.head;
    detail::TargetParts parts;
    if (Refused(io, h, parts)) return;
    ResponseWriter w;
    bool run_handler = true;
    if (!ReadBody(io, stream, buffer, parser, w, run_handler)) return;
    if (!Handle(reg, id, handler, h, parts, run_handler, w, remote)) return;
    const bool more = WriteAnswer(io, reg, id, h, w, detail::ClosesAfter(h));
    w.Recycle();
    if (!more) return;
  }
}

// The peer's address as text, an IPv4-mapped IPv6 address as IPv4; empty when unknown.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) ? text : "";
  }
  if (ss.ss_family != AF_INET6) return {};
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    return ::inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, text, sizeof text) ? text : "";
  }
  return ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) ? text : "";
}

// Serves a connection over TLS: the context for it, the handshake before the deadline, then the
// requests. The closing alert goes out while the connection is still registered, so a stop can
// cut a send that waits.
void ServeTls(const detail::ServeSetup& setup, int fd, uint64_t id, ConnRegistry& reg,
              std::chrono::steady_clock::time_point accepted, std::string_view remote) {
  std::shared_ptr<const TlsContext> context = setup.tls();
  if (!context) return;
  auto tls = detail::TlsTransport::Accept(fd, std::move(context), accepted + setup.handshake_limit);
  if (!tls) return;
  ServeRequests(*tls, id, reg, setup.handler, remote);
}

}  // namespace

namespace detail {

void ServeConnection(std::shared_ptr<ConnRegistry> reg, std::shared_ptr<const ServeSetup> setup,
                     int fd, uint64_t id, std::chrono::steady_clock::time_point accepted) {
  try {
    const std::string remote = PeerAddress(fd);
    if (setup->tls) {
      ServeTls(*setup, fd, id, *reg, accepted, remote);
    } else {
      PlainTransport plain(fd);
      ServeRequests(plain, id, *reg, setup->handler, remote);
    }
  } catch (...) {
    // Nothing may escape a connection thread; the connection is simply closed.
  }
  reg->Remove(id);
  ::close(fd);
}

}  // namespace detail
}  // namespace marlquist::platform::http
