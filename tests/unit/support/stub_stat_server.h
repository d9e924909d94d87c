#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the fetch and collector tests. Each connection gets a
// thread that answers requests in turn (keep-alive) with what the handler returns for the path.
// Every wait is bounded, and the destructor stops and joins every thread it started.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marlquist::testing_support::stub {

// The bytes of one answer: `head` at once, then after `delay` the `tail`, `repeat` times over
// (until the client goes away); the connection is closed afterwards when `close` is set. A large
// answer sent many times can be `shared` instead of `head`, so that serving it does not copy it.
struct StubReply {
  std::string head;
  std::chrono::milliseconds delay{0};
  std::string tail;
  bool close = false;
  std::shared_ptr<const std::string> shared;
  int repeat = 1;
};

inline StubReply HttpReply(int status, const std::string& body, const std::string& headers = "") {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
          std::chrono::milliseconds(0), "", false, nullptr};
}

class StubServer {
 public:
  using Handler = std::function<StubReply(const std::string& path)>;

  explicit StubServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~StubServer() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : conns_) t.join();
    ::close(fd_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // The head of the latest request, request line and header lines.
  std::string last_head() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_head_;
  }

 private:
  // Waits up to 50 ms for the descriptor to become readable.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  void AcceptLoop() {
    while (!stop_) {
      if (!Readable(fd_)) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.emplace_back([this, conn] { Serve(conn); });
    }
  }

  void Serve(int conn) {
    std::string in;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!Readable(conn)) continue;
        char buf[4096];
        const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      const size_t sp1 = in.find(' ');
      const size_t sp2 = in.find(' ', sp1 + 1);
      const std::string path = in.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_head_ = in.substr(0, end + 2);
      }
      in.erase(0, end + 4);
      ++requests_;
      const StubReply reply = handler_(path);
      Send(conn, reply.shared ? *reply.shared : reply.head);
      for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !stop_;
           waited += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      bool sent = true;
      for (int i = 0; i < reply.repeat && sent && !stop_; ++i) sent = Send(conn, reply.tail);
      if (reply.close || !sent) break;
    }
    ::close(conn);
  }

  static bool Send(int conn, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(conn, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::string last_head_;           // guarded by mu_
};

}  // namespace marlquist::testing_support::stub
