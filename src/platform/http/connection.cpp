// Serving a connection's requests on a worker: heads parsed with Beast's parser from what the
// event loop buffered, the gate run on the head, then the body read and the answer written by
// hand. The only translation unit that includes Beast (it is slow to compile); the rest of the
// layer is plain C++.

#include "platform/http/connection.h"

#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <limits>

#include "platform/http/ascii.h"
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

// Beast's view of the connection's transport: waiting reads.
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
  if (ec == bhttp::error::body_limit) return detail::ErrorAnswer(413);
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

// Whether the complete head at the start of `buffer` has a line folded onto the one before: it
// is refused, so that no one in front of the server reads the fields differently.
bool Folded(const beast::flat_buffer& buffer) {
  auto data = buffer.cdata();
  std::string_view head(static_cast<const char*>(data.data()), data.size());
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  head = head.substr(0, end + 2);
  return head.find("\r\n ") != std::string_view::npos ||
         head.find("\r\n\t") != std::string_view::npos;
}

// Reads one request header into `parser`. False when the connection is to end: the client
// closed it, or sent something that has been answered with an error.
bool ReadHeader(detail::Transport& io, TransportStream& stream, beast::flat_buffer& buffer,
                RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(detail::kMaxHeaderBytes));
  {
    auto data = buffer.cdata();
    std::string_view in(static_cast<const char*>(data.data()), data.size());
    if (in.size() > detail::kMaxHeaderBytes &&
        in.substr(0, detail::kMaxHeaderBytes).find("\r\n\r\n") == std::string_view::npos) {
      io.AnswerAndEnd(detail::ErrorAnswer(431));
      return false;
    }
  }
  if (Folded(buffer)) {
    io.AnswerAndEnd(detail::ErrorAnswer(400, "obsolete line folding"));
    return false;
  }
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
  if (!answer.empty()) io.AnswerAndEnd(answer);
  return false;
}

// Answers a header that may not be served and reports true; otherwise fills `parts`.
bool Refused(detail::Transport& io, const detail::ParsedHeader& h, detail::TargetParts& parts) {
  bool target_ok = detail::SplitTarget(h.method, h.target, parts);
  std::string refusal = detail::Refusal(h, target_ok);
  if (refusal.empty()) return false;
  io.AnswerAndEnd(refusal);
  return true;
}

Request MakeRequest(const detail::ParsedHeader& h, const detail::TargetParts& parts,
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
  return req;
}

// Meets the request's expectation and reads its body, which is dropped, within the body limits.
// An expectation other than 100-continue gets a 417 in `w`, and `run_handler` false. False when
// the connection is to end.
bool ReadBody(detail::Transport& io, TransportStream& stream, beast::flat_buffer& buffer,
              RequestParser& parser, const detail::ServeSetup& setup, ResponseWriter& w,
              bool& run_handler) {
  const detail::ParsedHeader& h = parser.head;
  std::string_view expect = detail::LastValue(h, "Expect");
  const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
  run_handler = true;
  if (detail::HasToken(expect, "100-continue")) {
    // The gate has let the request through, so the client may send its body.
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
  if (parser.content_length().value_or(0) > setup.max_body_bytes) {
    io.AnswerAndEnd(detail::ErrorAnswer(413));
    return false;
  }
  parser.body_limit(setup.max_body_bytes);
  io.SetReadDeadline(std::chrono::steady_clock::now() + setup.body_limit);
  error_code ec;
  bhttp::read(stream, buffer, parser, ec);
  io.SetReadDeadline(std::nullopt);
  if (!ec) return true;
  std::string answer = ReadErrorAnswer(ec, parser, {});
  if (!answer.empty()) io.AnswerAndEnd(answer);
  return false;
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

// Serves one request whose head is in `buffer`. False when the connection is to end.
bool ServeOne(detail::Transport& io, TransportStream& stream, beast::flat_buffer& buffer,
              uint64_t id, std::string_view remote, ConnRegistry& reg,
              const detail::ServeSetup& setup) {
  RequestParser parser;
  // Unbounded until the gate let the request through: nothing of the body is read before.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (!ReadHeader(io, stream, buffer, parser)) return false;
  const detail::ParsedHeader& h = parser.head;
  detail::TargetParts parts;
  if (Refused(io, h, parts)) return false;
  const Request req = MakeRequest(h, parts, remote);
  ResponseWriter w;
  if (!reg.BeginActive(id)) return false;
  bool admitted = true;
  try {
    admitted = !setup.gate || setup.gate(w, req);
  } catch (...) {
    reg.EndActive(id);
    return false;
  }
  if (!admitted) {
    // The body is never read: the connection closes after the answer when one was announced.
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    return WriteAnswer(io, reg, id, h, w, has_body || detail::ClosesAfter(h));
  }
  bool run_handler = true;
  if (!ReadBody(io, stream, buffer, parser, setup, w, run_handler)) {
    reg.EndActive(id);
    return false;
  }
  if (run_handler) {
    try {
      setup.handler(w, req);
    } catch (...) {
      // There is nothing sound to send, so the connection ends.
      reg.EndActive(id);
      return false;
    }
  }
  return WriteAnswer(io, reg, id, h, w, detail::ClosesAfter(h));
}

}  // namespace

namespace detail {

bool HeadComplete(std::string_view data) {
  return data.size() > kMaxHeaderBytes || data.find("\r\n\r\n") != std::string_view::npos;
}

bool ServeBuffered(Conn& c, ConnRegistry& reg, const ServeSetup& setup) {
  try {
    if (!c.refusal.empty()) {
      c.io().AnswerAndEnd(c.refusal);
      return false;
    }
    Transport& io = c.io();
    TransportStream stream(io);
    beast::flat_buffer buffer;
    auto room = buffer.prepare(c.buffered.size());
    std::memcpy(room.data(), c.buffered.data(), c.buffered.size());
    buffer.commit(c.buffered.size());
    std::string().swap(c.buffered);
    // Bounded: every round serves a request whose head was already read.
    for (int round = 0; round < 1000000; ++round) {
      if (!ServeOne(io, stream, buffer, c.id, c.remote, reg, setup)) return false;
      auto rest = buffer.cdata();
      std::string_view left(static_cast<const char*>(rest.data()), rest.size());
      if (!HeadComplete(left)) {
        // The next request has not fully come: the connection waits on the loop.
        c.buffered.assign(left);
        return true;
      }
    }
  } catch (...) {
    // Nothing may escape a worker; the connection is simply closed.
  }
  return false;
}

}  // namespace detail
}  // namespace marlquist::platform::http
