#pragma once
// The start-up layout on standard error: `level=info msg="..."` when the output is not a
// terminal, a coloured four-letter level and the padded message when it is. The terminal test
// is made once, at the first line formatted.

#include <optional>

#include "logger/logger.h"

namespace marlquist::logger {

class PlainFormatter : public Formatter {
 public:
  // fd is the output's file descriptor, used only for the terminal test.
  explicit PlainFormatter(int fd) : fd_(fd) {}
  // For tests: force the terminal decision.
  PlainFormatter(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

  void Format(const Entry& entry, std::string& line) override;

 private:
  int fd_;
  std::optional<bool> terminal_;
};

}  // namespace marlquist::logger
