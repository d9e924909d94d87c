#pragma once
// The HTTP/1.1 server layer: requests, response writers, handlers, a classic prefix router and
// a server that holds waiting connections in one event loop and runs requests on a few workers.
// Knows nothing of the exporter.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/tls.h"

namespace marlquist::platform::http {

// Error codes carried by base::Error.
inline constexpr int kErrServerClosed = 1001;      // "http: Server closed"
inline constexpr int kErrDeadlineExceeded = 1002;  // "context deadline exceeded"

// One incoming request. The views point into the connection's buffers and stay valid while the
// handler runs.
struct Request {
  std::string_view method;
  std::string_view target;  // as sent: path and optional "?query"
  std::string_view path;    // the target's path (before '?'), still percent-encoded; empty for
                            // an authority ("CONNECT host:443"); "*" for an asterisk target
  std::string_view query;   // after the first '?', without it; empty when none
  bool has_query = false;   // whether the target held a '?'
  unsigned version = 11;    // 10 or 11
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // in arrival order
  std::string_view remote;  // the peer's address ("192.0.2.1", "2001:db8::1"); empty if unknown

  // First value of the header (case-blind name), or an empty view.
  std::string_view Header(std::string_view name) const;
  // Every value of the header, one per header line, in order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
};

// The response under construction. The body is kept in memory and sent with a Content-Length
// when the handler returns (HEAD gets the headers only). Used by one handler thread at a time.
class ResponseWriter {
 public:
  // Replaces every earlier value of the header.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  std::string_view GetHeader(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

  // Sets the status; only the first call counts. Write and Body imply 200.
  void WriteHeader(int status);
  void Write(std::string_view data);
  // Direct access to the body for encoders that append; implies status 200. The body may
  // start with room an earlier answer left (see Recycle).
  std::string& Body();
  // Once the answer is sent: keeps a large body's storage for a later answer's Body().
  void Recycle();

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool HeaderWritten() const { return status_ != 0; }
  const std::string& BodyBytes() const { return body_; }

 private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;
// Runs on a request's head before any of its body is read: true lets it through; false means
// the answer is in the writer, and a connection whose request announced a body then closes.
using Gate = std::function<bool(ResponseWriter&, const Request&)>;

// The reason phrase of a status code ("Not Found"), or an empty view for an unknown code.
std::string_view StatusText(int status);
// Writes a plain-text error answer: drops Content-Length, sets "Content-Type: text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff", the status, and `text` plus a line end.
void WriteError(ResponseWriter& w, std::string_view text, int status);
// Writes the standard "404 page not found" answer.
void NotFound(ResponseWriter& w, const Request& r);
// Writes a redirect with the given status to `location`, with the small HTML body for GET.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// Cleans a URL path: "" becomes "/", a leading "/" is added, repeated slashes collapse, "."
// elements go, ".." removes the element before it, a trailing slash stays.
std::string CleanPath(std::string_view path);

// Classic prefix routing on the percent-decoded path. Patterns are registered during set-up;
// Serve is safe for concurrent use afterwards.
class Router {
 public:
  // A pattern ending in "/" matches every path below it; any other pattern only itself.
  // Patterns must begin with "/"; registering one twice is a programming fault and aborts, so
  // callers with configured patterns check Has first.
  void Handle(std::string pattern, Handler handler);
  bool Has(std::string_view pattern) const;
  void Serve(ResponseWriter& w, const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* Match(std::string_view path) const;
  std::vector<Route> routes_;
};

// How long writing an answer may go without the client taking a single byte before the
// connection is closed. Long enough for any live scraper; a client that asks and never reads
// would otherwise hold the answer's memory and its thread for good.
inline constexpr std::chrono::milliseconds kWriteStallLimit = std::chrono::seconds(120);

// How long a request head may take to arrive: counted from the accept (or the end of the TLS
// handshake) on a new connection, from the first byte of the request on a kept-alive one, and
// from the end of the previous answer when the next request's bytes came before it. A scraper
// sends its head at once; a client that trickles it holds nothing for long.
inline constexpr std::chrono::milliseconds kHeadLimit = std::chrono::seconds(10);
// How long a kept-alive connection may wait for its next request. Longer than the common scrape
// intervals (one and two minutes) with room to spare, so a scraper's connection is reused.
inline constexpr std::chrono::milliseconds kIdleLimit = std::chrono::minutes(3);
// How long reading a request body may take, counted from the end of its head.
inline constexpr std::chrono::milliseconds kBodyLimit = std::chrono::seconds(10);
// The largest body read; nothing served here takes one, so a larger body closes the connection.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
// How long a connection whose last answer ended our side (a refusal, or an answer that closes)
// is drained, by the event loop, before it is closed: closing with unread data would reset the
// connection before the client has read the answer.
inline constexpr std::chrono::milliseconds kDrainLimit = std::chrono::milliseconds(500);
// All connections together may hold this much of unfinished request heads; past it the waiting
// connection with the most is closed.
inline constexpr size_t kHeadBudget = 64u << 20;
// Threads that run requests at most; waiting connections cost none. Two stay ready; more start
// while requests wait for one (a slow upstream holds a worker for its whole fetch) and end after
// a quiet spell.
inline constexpr int kWorkers = 16;

struct ServerOptions {
  std::chrono::milliseconds write_stall_limit = kWriteStallLimit;  // tests make it short
  TlsSource tls;  // empty: plain HTTP; otherwise asked for a context on every new connection
  std::chrono::milliseconds handshake_limit = kHandshakeLimit;  // counted from the accept
  std::chrono::milliseconds head_limit = kHeadLimit;
  std::chrono::milliseconds idle_limit = kIdleLimit;
  std::chrono::milliseconds body_limit = kBodyLimit;
  std::chrono::milliseconds drain_limit = kDrainLimit;
  size_t max_body_bytes = kMaxBodyBytes;
  size_t head_budget = kHeadBudget;
  int workers = kWorkers;  // at most
  // Open connections at most; 0: chosen from the descriptor limit (see ConnectionCap).
  size_t max_connections = 0;
  Gate gate;  // none: every request goes to the handler
  // Told the (rate-limited) warnings of the server: connection cap or descriptor limit reached.
  std::function<void(const std::string&)> warn;
  // The time the waiting connections' limits are counted in; none: the steady clock. Tests move
  // it forward instead of waiting.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The connection cap for a descriptor limit: room is left for the descriptors the rest of the
// process opens (the fetch from the upstream, log files, the listening socket).
size_t ConnectionCap(size_t descriptor_limit);

// Listens on "host:port". One event loop holds every connection while it waits (in its TLS
// handshake, for its request head, or idle between requests) and hands complete heads to a small
// pool of workers, which run the handler and write the answer. ListenAndServe blocks on its
// caller's thread, which runs the loop; Shutdown may be called from any other thread. A
// connection that is not running a request counts as idle.
class Server {
 public:
  Server(std::string address, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Blocks until the server ends. Always returns an error: the listen failure, or one with
  // code kErrServerClosed after Shutdown.
  base::Error ListenAndServe();
  // Stops accepting, closes idle connections at once and waits for running requests until the
  // deadline; then cuts the rest off and returns an error with code kErrDeadlineExceeded.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port once listening (tests listen on port 0); 0 before.
  int BoundPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlquist::platform::http
