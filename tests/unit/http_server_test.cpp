// The server over real loopback sockets: framing, keep-alive, refusals and graceful shutdown.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "support/threads.h"

namespace marlquist::platform::http {
namespace {

using namespace std::chrono_literals;

// A client socket with a receive time-out, so a broken server fails the test instead of hanging.
class Client {
 public:
  // A `rcvbuf` of some KiB keeps the kernel from buffering a large answer for a client that
  // does not read.
  explicit Client(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One response: the head, then Content-Length bytes of body unless `no_body`.
  std::string ReadResponse(bool no_body = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return Take(buf_.size());
    }
    size_t len = 0;
    size_t cl = buf_.find("Content-Length: ");
    if (!no_body && cl != std::string::npos && cl < end) len = std::stoul(buf_.substr(cl + 16));
    while (buf_.size() < end + 4 + len) {
      if (!Fill()) break;
    }
    return Take(std::min(buf_.size(), end + 4 + len));
  }
  // True when the server closed the connection (reads end) with nothing more to read.
  bool Closed() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Like Closed, after waiting up to `wait` for the connection to become readable.
  bool ClosedAfterPoll(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (buf_.empty() && ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    return Closed();
  }
  std::string ReadAll() {
    while (Fill()) {
    }
    return Take(buf_.size());
  }
  // Takes up to `limit` bytes, what is buffered first, then `chunk` at a time with `pause`
  // between reads; returns how many there were.
  size_t ReadSlowly(size_t limit, size_t chunk, std::chrono::milliseconds pause) {
    std::string tmp(chunk, '\0');
    size_t total = Take(std::min(limit, buf_.size())).size();
    while (total < limit) {
      ssize_t n = ::recv(fd_, tmp.data(), std::min(chunk, limit - total), 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      std::this_thread::sleep_for(pause);
    }
    return total;
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  std::string Take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// What the handlers share with the test. Owned jointly by the fixture and the server's handler,
// so a connection thread that finishes after the fixture is gone still finds it.
struct HandlerState {
  Router router;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> methods;
  bool slow_started = false;
  bool release = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HandlerState* st = state_.get();
    st->router.Handle("/metrics", [st](ResponseWriter& w, const Request& r) {
      {
        std::lock_guard lock(st->mu);
        st->methods.push_back(std::string(r.method));
      }
      w.SetHeader("Content-Type", "text/plain");
      w.Write("hello");
    });
    st->router.Handle("/slow", [st](ResponseWriter& w, const Request&) {
      std::unique_lock lock(st->mu);
      st->slow_started = true;
      st->cv.notify_all();
      st->cv.wait_for(lock, 10s, [&] { return st->release; });
      w.Write("slow done");
    });
    server_ = std::make_unique<Server>(
        "127.0.0.1:0",
        [state = state_](ResponseWriter& w, const Request& r) { state->router.Serve(w, r); });
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    for (int i = 0; i < 500 && server_->BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    port_ = server_->BoundPort();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    Release();
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
    if (serving_.valid()) serving_.wait_for(5s);
  }

  void Release() {
    std::lock_guard lock(state_->mu);
    state_->release = true;
    state_->cv.notify_all();
  }
  bool WaitSlowStarted() {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, 5s, [&] { return state_->slow_started; });
  }
  std::vector<std::string> Methods() {
    std::lock_guard lock(state_->mu);
    return state_->methods;
  }

  std::shared_ptr<HandlerState> state_ = std::make_shared<HandlerState>();
  std::unique_ptr<Server> server_;
  std::future<base::Error> serving_;
  int port_ = 0;
};

TEST_F(ServerTest, KeepAliveServesRequestsInTurn) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(
      "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET //metrics?a=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.ReadResponse();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("\r\nContent-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(first.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(first.find(" GMT\r\n"), std::string::npos);
  EXPECT_NE(first.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(Body(first), "hello");
  std::string second = c.ReadResponse();
  EXPECT_TRUE(second.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << second;
  EXPECT_NE(second.find("\r\nLocation: /metrics?a=1\r\n"), std::string::npos);
  // Still open for a third request.
  ASSERT_TRUE(c.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string third = c.ReadResponse();
  EXPECT_TRUE(third.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(Body(third), "404 page not found\n");
}

TEST_F(ServerTest, Http10ClosesUnlessKeptAlive) {
  Client plain(port_);
  ASSERT_TRUE(plain.Send("GET /metrics HTTP/1.0\r\n\r\n"));
  std::string r = plain.ReadResponse();
  EXPECT_TRUE(r.starts_with("HTTP/1.0 200 OK\r\n")) << r;
  EXPECT_EQ(r.find("Connection:"), std::string::npos);
  EXPECT_TRUE(plain.Closed());

  Client kept(port_);
  ASSERT_TRUE(kept.Send("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = kept.ReadResponse();
  EXPECT_NE(r.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << r;
  ASSERT_TRUE(kept.Send("GET /metrics HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(Body(kept.ReadResponse()), "hello");
  EXPECT_TRUE(kept.Closed());

  // A transfer coding in HTTP/1.0 leaves the framing in doubt: the request is answered, then
  // the connection closes, so the bytes after the body are never served as a request.
  Client chunked(port_);
  ASSERT_TRUE(
      chunked.Send("POST /metrics HTTP/1.0\r\nConnection: keep-alive\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                   "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = chunked.ReadResponse();
  EXPECT_TRUE(r.starts_with("HTTP/1.0 200 OK\r\n")) << r;
  EXPECT_EQ(r.find("Connection:"), std::string::npos) << r;
  EXPECT_TRUE(chunked.Closed());

  Client closing(port_);
  ASSERT_TRUE(closing.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  r = closing.ReadResponse();
  EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
  EXPECT_TRUE(closing.Closed());
}

TEST_F(ServerTest, MethodsBodiesAndHead) {
  Client c(port_);
  ASSERT_TRUE(c.Send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = c.ReadResponse(/*no_body=*/true);
  EXPECT_NE(head.find("\r\nContent-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(Body(head), "");
  ASSERT_TRUE(c.Send("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world"));
  EXPECT_EQ(Body(c.ReadResponse()), "hello");
  ASSERT_TRUE(
      c.Send("POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(Body(c.ReadResponse()), "hello");
  ASSERT_TRUE(c.Send("BREW /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD", "POST", "POST", "BREW"}));
}

TEST_F(ServerTest, ExpectContinue) {
  Client c(port_);
  ASSERT_TRUE(
      c.Send("PUT /metrics HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
             "Content-Length: 3\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse(true), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("abc"));
  EXPECT_EQ(Body(c.ReadResponse()), "hello");
}

TEST_F(ServerTest, RefusesMalformedRequests) {
  struct Case {
    std::string request, status_line, body;
  };
  const Case cases[] = {
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"GET metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request: obsolete line folding", "400 Bad Request: obsolete line folding"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\t2\r\n\r\n",
       "HTTP/1.1 400 Bad Request: obsolete line folding", "400 Bad Request: obsolete line folding"},
      {"GET /metrics HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    Client c(port_);
    ASSERT_TRUE(c.Send(k.request));
    std::string r = c.ReadAll();
    EXPECT_TRUE(r.starts_with(k.status_line + "\r\n")) << r;
    EXPECT_NE(r.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(Body(r), k.body);
  }
}

TEST_F(ServerTest, OversizedHeaderGets431WhileOthersAreServed) {
  Client other(port_);
  ASSERT_TRUE(other.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(Body(other.ReadResponse()), "hello");

  for (std::string field : {"X-Big: ", "X-A: 1\r\nX-B: "}) {
    Client big(port_);
    std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n" + field;
    request.append(2 << 20, 'a');
    request += "\r\n\r\n";
    // The server may stop reading early; what counts is the answer.
    std::thread writer([&] { big.Send(request); });
    std::string r = big.ReadAll();
    writer.join();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << r.substr(0, 80);
    EXPECT_EQ(Body(r), "431 Request Header Fields Too Large");
  }

  ASSERT_TRUE(other.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(Body(other.ReadResponse()), "hello");
}

TEST_F(ServerTest, LargeHeaderWithinLimitIsServed) {
  Client c(port_);
  std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nCookie: ";
  request.append(200000, 'c');
  request += "\r\n\r\n";
  std::thread writer([&] { c.Send(request); });
  std::string r = c.ReadResponse();
  writer.join();
  EXPECT_EQ(Body(r), "hello") << r.substr(0, 80);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  Client idle(port_);
  ASSERT_TRUE(idle.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(Body(idle.ReadResponse()), "hello");
  Client half(port_);
  ASSERT_TRUE(half.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));  // never finished
  Client silent(port_);
  std::this_thread::sleep_for(50ms);  // let the server accept all three

  // A deadline an hour away: returning at all shows that nothing waited for it.
  base::Status st = server_->Shutdown(std::chrono::steady_clock::now() + 1h);
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(half.Closed());
  EXPECT_TRUE(silent.Closed());
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  base::Error err = serving_.get();
  EXPECT_EQ(err.code(), kErrServerClosed);
  EXPECT_EQ(err.message(), "http: Server closed");
  // New connections are refused and a second ListenAndServe ends at once.
  EXPECT_FALSE(Client(port_).connected());
  EXPECT_EQ(server_->ListenAndServe().code(), kErrServerClosed);
}

TEST_F(ServerTest, ShutdownWaitsForRunningRequest) {
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitSlowStarted());
  std::thread releaser([this] {
    std::this_thread::sleep_for(100ms);
    Release();
  });
  base::Status st = server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  releaser.join();
  EXPECT_TRUE(st.ok());
  std::string r = c.ReadResponse();
  EXPECT_EQ(Body(r), "slow done");
  EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, ShutdownCutsRequestsPastTheDeadline) {
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitSlowStarted());
  auto started = std::chrono::steady_clock::now();
  base::Status st = server_->Shutdown(started + 200ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), kErrDeadlineExceeded);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_GE(took, 190ms);   // it waited for the deadline
  EXPECT_TRUE(c.Closed());  // and then cut the request off while its handler still runs
}

using testing_support::DescriptorCount;
using testing_support::WaitUntil;

TEST(ServerWriteStall, StalledReaderIsCutAndSlowReaderServed) {
  constexpr size_t kBody = 8 << 20;  // far more than the socket buffers of both ends
  std::atomic<int> served{0};
  ServerOptions options;
  options.write_stall_limit = 1s;
  Server server(
      "127.0.0.1:0",
      [&served](ResponseWriter& w, const Request&) {
        w.Body().assign(kBody, 'x');
        ++served;
      },
      options);
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  ASSERT_TRUE(WaitUntil([&] { return server.BoundPort() != 0; }, 5s));
  const int idle_fds = DescriptorCount();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  {
    // Never reads while the answer is written: the server closes its end of the connection.
    Client stalled(server.BoundPort(), 16 << 10);
    ASSERT_TRUE(stalled.Send(request));
    ASSERT_TRUE(WaitUntil([&] { return served == 1; }, 5s));
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() == idle_fds + 1; }, 30s))
        << DescriptorCount();
    EXPECT_LT(stalled.ReadAll().size(), kBody);
    EXPECT_TRUE(stalled.Closed());
  }
  {
    // Takes the answer a little at a time for longer than the limit: every byte taken restarts
    // it, so the whole answer arrives.
    Client slow(server.BoundPort(), 16 << 10);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.Send(request));
    std::string head = slow.ReadResponse(/*no_body=*/true);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head.substr(0, 80);
    EXPECT_EQ(slow.ReadSlowly(kBody, 64 << 10, 2ms), kBody);
    // Otherwise the limit was never in play (a load only makes the reading slower).
    EXPECT_GT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 2s).ok());
  EXPECT_EQ(serving.get().code(), kErrServerClosed);
}

// A server with short limits, a gate that admits only "Authorization: yes", and the warnings
// it gives.
class LimitsTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    options.gate = [this](ResponseWriter& w, const Request& r) {
      ++gated_;
      if (r.Header("Authorization") == "yes") return true;
      w.WriteHeader(401);
      return false;
    };
    options.warn = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      warnings_.push_back(text);
    };
    server_ = std::make_unique<Server>(
        "127.0.0.1:0",
        [this](ResponseWriter& w, const Request&) {
          ++handled_;
          w.Write("hello");
        },
        std::move(options));
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    ASSERT_TRUE(WaitUntil([&] { return server_->BoundPort() != 0; }, 5s));
    port_ = server_->BoundPort();
  }
  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
    serving_.wait_for(5s);
  }
  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  std::unique_ptr<Server> server_;
  std::future<base::Error> serving_;
  int port_ = 0;
  std::atomic<int> gated_{0}, handled_{0};
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

constexpr std::string_view kAuthorized = "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\n\r\n";

TEST_F(LimitsTest, WaitingConnectionsAreClosedByTheirLimits) {
  ServerOptions o;
  o.head_limit = 300ms;
  o.idle_limit = 600ms;
  o.body_limit = 300ms;
  Start(o);
  // Each client does its part and then waits; the server must end every connection itself.
  struct Case {
    std::string name, before;
    bool trickle;  // a header byte at a time, never finishing
  };
  const Case cases[] = {
      {"silent", "", false},
      {"half a head", "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"trickling head", "GET / HTTP/1.1\r\n", true},
      {"idle after an answer", std::string(kAuthorized), false},
      {"body never sent",
       "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nContent-Length: 10\r\n\r\nab", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(port_);
    ASSERT_TRUE(c.Send(k.before));
    if (k.before == kAuthorized) {
      EXPECT_EQ(Body(c.ReadResponse()), "hello");
    }
    bool cut = false;
    // Bounded: far more rounds than the limit takes; a server without limits fails here.
    for (int round = 0; round < 200 && !cut; ++round) {
      if (k.trickle && !c.Send("X")) break;
      cut = c.ClosedAfterPoll(50ms);
    }
    EXPECT_TRUE(cut);
  }
  EXPECT_EQ(handled_, 1);
}

TEST_F(LimitsTest, DefaultLimitsInAClockMovedByHand) {
  std::atomic<int64_t> ahead_ms{0};
  ServerOptions o;
  o.clock = [&ahead_ms] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead_ms.load());
  };
  Start(o);
  Client silent(port_), kept(port_);
  ASSERT_TRUE(kept.Send(kAuthorized));
  EXPECT_EQ(Body(kept.ReadResponse()), "hello");
  // Past the head limit, not the idle limit: only the connection that never asked is closed.
  ahead_ms += std::chrono::milliseconds(kHeadLimit).count() + 1000;
  EXPECT_TRUE(silent.Closed());
  ASSERT_TRUE(kept.Send(kAuthorized));
  EXPECT_EQ(Body(kept.ReadResponse()), "hello");
  // Past the idle limit after that answer: the kept-alive connection is closed too. The answer
  // may reach the client before the connection is back with the loop, whose idle clock then
  // starts from the moved time: another move ends that.
  bool closed = false;
  for (int round = 0; round < 3 && !closed; ++round) {
    ahead_ms += std::chrono::milliseconds(kIdleLimit).count() + 1000;
    closed = kept.ClosedAfterPoll(2s);
  }
  EXPECT_TRUE(closed);
  (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
  serving_.wait_for(5s);
  server_.reset();
}

TEST_F(LimitsTest, NoBodyIsReadBeforeTheGate) {
  ServerOptions o;
  o.max_body_bytes = 1000;
  Start(o);
  {
    // Refused with a body announced: the answer without 100 Continue, then the close.
    Client c(port_);
    ASSERT_TRUE(
        c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.Closed());
  }
  {
    // A chunked body that never ends is never read either.
    Client c(port_);
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"));
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_TRUE(c.Closed());
  }
  {
    // Refused without a body: the connection stays for the next request.
    Client c(port_);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    ASSERT_TRUE(c.Send(kAuthorized));
    EXPECT_EQ(Body(c.ReadResponse()), "hello");
  }
  {
    // Admitted: 100 Continue, then the body within its size limit; past it, 413 and the close.
    Client c(port_);
    ASSERT_TRUE(
        c.Send("PUT / HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nExpect: 100-continue\r\n"
               "Content-Length: 3\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse(true), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("abc"));
    EXPECT_EQ(Body(c.ReadResponse()), "hello");
    ASSERT_TRUE(
        c.Send("PUT / HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nContent-Length: 1001\r\n\r\n"));
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 413 Request Entity Too Large\r\n"));
  }
  EXPECT_EQ(gated_, 6);
  EXPECT_EQ(handled_, 2);
}

TEST_F(LimitsTest, AtTheCapTheOldestIdleConnectionGoesFirst) {
  ServerOptions o;
  o.max_connections = 3;
  Start(o);
  Client oldest(port_), middle(port_), newest(port_);
  ASSERT_TRUE(middle.Send("GET / HTTP/1.1\r\n"));  // a head under way is waiting too
  // Each of these is accepted only after the ones before (a request answered on each).
  Client probe(port_);
  ASSERT_TRUE(probe.Send(kAuthorized));
  EXPECT_EQ(Body(probe.ReadResponse()), "hello");
  EXPECT_TRUE(oldest.Closed());
  Client scraper(port_);
  ASSERT_TRUE(scraper.Send(kAuthorized));
  EXPECT_EQ(Body(scraper.ReadResponse()), "hello");
  EXPECT_TRUE(middle.Closed());
  ASSERT_TRUE(newest.Send(kAuthorized));
  EXPECT_EQ(Body(newest.ReadResponse()), "hello");
  // One line, however often the cap was met within the interval.
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Warnings()[0],
            "Connection cap of 3 reached: the oldest idle connection is closed to make room");
}

// A refused request's connection is drained by the event loop, not by a worker: more refused
// clients than workers, each leaving unread bytes and never closing while the drain lasts, read
// their whole answers (no reset) and do not keep a request from being served.
TEST_F(LimitsTest, RefusedConnectionsAreDrainedWithoutHoldingAWorker) {
  ServerOptions o;
  o.workers = 2;
  o.drain_limit = std::chrono::hours(1);
  Start(o);
  std::vector<std::unique_ptr<Client>> refused;
  for (int i = 0; i < 6; ++i) {
    refused.push_back(std::make_unique<Client>(port_));
    Client& c = *refused.back();
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n" + std::string(100000, 'x')));
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 400 Bad Request")) << i;
  }
  Client scraper(port_);
  ASSERT_TRUE(scraper.Send(kAuthorized));
  EXPECT_EQ(Body(scraper.ReadResponse()), "hello");
}

TEST_F(LimitsTest, BufferedHeadsShareOneBudget) {
  ServerOptions o;
  o.head_budget = 100000;
  Start(o);
  Client big(port_), small(port_);
  std::string part = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ";
  part.append(70000, 'a');
  ASSERT_TRUE(big.Send(part));
  ASSERT_TRUE(small.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Small: "));
  // A third head does not fit: the connection holding the most is closed, the others go on.
  Client third(port_);
  std::string other = "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nX-Pad: ";
  other.append(40000, 'b');
  ASSERT_TRUE(third.Send(other + "\r\n\r\n"));
  EXPECT_EQ(Body(third.ReadResponse()), "hello");
  EXPECT_TRUE(big.Closed());
  ASSERT_TRUE(small.Send("1\r\nAuthorization: yes\r\n\r\n"));
  EXPECT_EQ(Body(small.ReadResponse()), "hello");
}

TEST(ServerCap, LeavesRoomForTheRestOfTheProcess) {
  EXPECT_EQ(ConnectionCap(65536), 61440u);
  EXPECT_EQ(ConnectionCap(1024), 960u);
  EXPECT_EQ(ConnectionCap(300), 268u);
  EXPECT_EQ(ConnectionCap(40), 20u);
}

TEST(ServerListen, ErrorsReadLikeTheReferenceLibrary) {
  Server first("127.0.0.1:0", [](ResponseWriter&, const Request&) {});
  auto serving = std::async(std::launch::async, [&] { return first.ListenAndServe(); });
  for (int i = 0; i < 500 && first.BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  int port = first.BoundPort();
  ASSERT_NE(port, 0);

  struct Case {
    std::string address, message;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port),
       "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
  };
  for (const Case& c : cases) {
    Server s(c.address, [](ResponseWriter&, const Request&) {});
    EXPECT_EQ(s.ListenAndServe().message(), c.message);
  }
  EXPECT_TRUE(first.Shutdown(std::chrono::steady_clock::now() + 1s).ok());
  EXPECT_EQ(serving.get().code(), kErrServerClosed);
}

TEST(ServerListen, ShutdownBeforeListening) {
  Server s("127.0.0.1:0", [](ResponseWriter&, const Request&) {});
  EXPECT_TRUE(s.Shutdown(std::chrono::steady_clock::now()).ok());
  EXPECT_EQ(s.ListenAndServe().message(), "http: Server closed");
}

}  // namespace
}  // namespace marlquist::platform::http
