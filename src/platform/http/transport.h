#pragma once
// The byte stream a connection is served over: the socket itself, or TLS on top of it. Used by
// one thread at a time. Internal.

#include <sys/uio.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace marlquist::platform::http::detail {

class Transport {
 public:
  virtual ~Transport() = default;

  // Waits for bytes and reads what has arrived into `iov`: the count, 0 at the end of the
  // stream, or -1 with `err` set to an errno value.
  virtual long Read(iovec* iov, int count, int& err) = 0;
  // Sends everything; false when the connection failed or stalled.
  virtual bool WriteAll(std::string_view data) = 0;
  virtual bool WriteAll(std::string_view head, std::string_view body) = 0;
  // Sends a last answer and ends our side (CloseWrite).
  void AnswerAndEnd(std::string_view answer) {
    if (WriteAll(answer)) CloseWrite();
  }
  // Ends our side of the stream; nothing is sent afterwards. What the client still sends is
  // then drained for a moment before the socket is closed (see WriteEnded), so that closing with
  // unread data does not reset the connection before the client has read the last answer.
  virtual void CloseWrite() = 0;
  bool WriteEnded() const { return write_ended_; }
  // Reads fail with ETIMEDOUT once the deadline passes; none: they wait as long as it takes.
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;

 protected:
  bool write_ended_ = false;
};

// The socket as it is: the same system calls as a server without TLS.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}
  long Read(iovec* iov, int count, int& err) override;
  bool WriteAll(std::string_view data) override;
  bool WriteAll(std::string_view head, std::string_view body) override;
  void CloseWrite() override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    read_deadline_ = deadline;
  }

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
};

}  // namespace marlquist::platform::http::detail
