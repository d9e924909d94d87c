/*
 * Expands @file arguments. ArgReader keeps the unread arguments in a deque; on an @ argument it
 * reads that file with ReadArgsFile and puts the lines at the front, so they are read next and may
 * name further files. ReadArgsFile reads in chunks, and TakeLines splits off complete lines,
 * dropping a trailing CR and lines that start with #.
 */
#include "platform/flags/arg_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/quote.h"
#include "platform/base/sys_error.h"

namespace marlquist::platform::flags {

namespace {

// Closes the descriptor on every return from ReadArgsFile, the error paths included.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Appends the completed lines of `buf` to `out`, keeping an unfinished tail in `buf`. Returns
// false when a line is longer than allowed.
bool TakeLines(std::string& buf, std::vector<std::string>& out) {
  size_t start = 0;
  for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The limit counts the newline: with kMaxArgsLine at 65536, a line of 65535 characters and its
    // newline passes, while one of 65536 fails.
    if (nl + 1 - start > kMaxArgsLine) return false;
    std::string line = buf.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != '#') out.push_back(std::move(line));
  }
  buf.erase(0, start);
  // A tail already kMaxArgsLine bytes long cannot end within the limit once its newline arrives,
  // so it fails now instead of growing buf.
  return buf.size() < kMaxArgsLine;
}

}  // namespace

base::Result<std::vector<std::string>> ReadArgsFile(const std::string& path) {
  if (path.empty()) return base::Error("expected @ file to expand arguments from");
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return base::Error("failed to open arguments file " + base::Quote(path) + ": " +
                       base::PathError("open", path, errno).message());
  }
  std::vector<std::string> lines;
  std::string buf;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Error("failed to read arguments from " + base::Quote(path) + ": " +
                         base::PathError("read", path, errno).message());
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    if (!TakeLines(buf, lines)) {
      return base::Error("failed to read arguments from " + base::Quote(path) +
                         ": bufio.Scanner: token too long");
    }
  }
  // A last line with no newline follows the same CR and # rules. Empty lines, here and in
  // TakeLines, become empty arguments.
  if (!buf.empty()) {
    if (buf.back() == '\r') buf.pop_back();
    if (buf.empty() || buf[0] != '#') lines.push_back(std::move(buf));
  }
  return lines;
}

base::Result<std::optional<std::string>> ArgReader::Next() {
  while (!pending_.empty()) {
    std::string arg = std::move(pending_.front());
    pending_.pop_front();
    if (flags_ended_ || arg.empty() || arg[0] != '@') return std::optional<std::string>(arg);
    const std::string path = arg.substr(1);
    // The count covers every expansion over the reader's life, not only the nesting depth, so a
    // file that names itself ends in an error.
    if (++expansions_ > kMaxExpansions) {
      return base::Error("failed to read arguments from " + base::Quote(path) +
                         ": too many nested argument files");
    }
    auto lines = ReadArgsFile(path);
    if (!lines.ok()) return lines.error();
    pending_.insert(pending_.begin(), lines->begin(), lines->end());
  }
  return std::optional<std::string>();
}

}  // namespace marlquist::platform::flags
