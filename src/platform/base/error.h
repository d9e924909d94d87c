#pragma once
// Error values that cross module boundaries. An Error prints as its message; it may keep the
// error it wraps as its cause (like wrapping with %w) and carry a small code so callers can
// recognise a particular condition (for example a closed server) without comparing texts.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace marlquist::platform::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        code_(0),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  int code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain carries the code.
  bool Is(int code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Wraps `cause` with a message formatted from `fmt_str`; the cause's message is appended by the
// caller's format (pass cause.message() to a {} where the cause's text should appear).
template <typename... Args>
Error Wrap(Error cause, fmt::format_string<Args...> fmt_str, Args&&... args) {
  return Error(fmt::format(fmt_str, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace marlquist::platform::base

template <>
struct fmt::formatter<marlquist::platform::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const marlquist::platform::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
