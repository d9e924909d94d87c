/*
 * Lays out an entry for standard error in one of two forms, chosen by whether the descriptor is a
 * terminal. A terminal gets a coloured level and a padded message; anything else gets level= and
 * msg= pairs. The choice is made at the first line and kept in terminal_.
 */
#include "logger/plain_formatter.h"

#include <sys/ioctl.h>
#include <termios.h>

#include "platform/base/quote.h"

namespace marlquist::logger {

namespace {

bool IsTerminal(int fd) {
  struct termios t;
  // TCGETS succeeds only when fd refers to a terminal.
  return ::ioctl(fd, TCGETS, &t) == 0;
}

bool NeedsQuoting(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                      c == '+';
    // Any other byte, including a space, a quote, '=', a newline or any non-ASCII byte, makes the
    // whole message quoted.
    if (!bare) return true;
  }
  return false;
}

// ANSI foreground colour codes: red, yellow, cyan, white.
int Colour(Level level) {
  switch (level) {
    case Level::kError:
      return 31;
    case Level::kWarn:
      return 33;
    case Level::kInfo:
      return 36;
    case Level::kDebug:
      return 37;
  }
  return 37;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    const auto d = platform::base::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.size));
    ++n;
  }
  return n;
}

}  // namespace

void PlainFormatter::Format(const Entry& entry, std::string& line) {
  if (!terminal_) terminal_ = IsTerminal(fd_);
  if (*terminal_) {
    std::string_view msg = entry.message;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    line += fmt::format("\x1b[{}m{}\x1b[0m", Colour(entry.level), LevelShortName(entry.level));
    line += ' ';
    line += msg;
    // Pads to 44 code points, not bytes: "héllo" (6 bytes, 5 runes) gets 39 spaces, and a message
    // of 44 runes or more gets none.
    for (size_t n = CountRunes(msg); n < 44; ++n) line += ' ';
    line += " \n";
    return;
  }
  line += "level=";
  line += LevelName(entry.level);
  if (!entry.message.empty()) {
    line += " msg=";
    if (NeedsQuoting(entry.message)) {
      platform::base::AppendQuoted(line, entry.message);
    } else {
      line += entry.message;
    }
  }
  line += '\n';
}

}  // namespace marlquist::logger
