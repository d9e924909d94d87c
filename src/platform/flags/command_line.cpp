/*
 * Holds the process-wide flag set and arguments in one function-local static, and works out help
 * widths from COLUMNS or the terminals. Parse hands the stored arguments and widths to
 * FlagSet::Parse and turns an exiting outcome into output and a process exit.
 */
#include "platform/flags/command_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace marlquist::platform::flags {

namespace {

struct State {
  std::unique_ptr<FlagSet> set;
  std::vector<std::string> args;
};

State& GetState() {
  static State state;
  return state;
}

// Returns 0 when fd is not a terminal or its size cannot be read, which ChooseWidths treats as
// unknown.
int TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void WriteAll(FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// Trailing slashes are dropped but a lone slash is kept, so "///" gives "/" and "a/b//" gives "b".
// A path with no slash is returned whole.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void Init(int argc, const char* const* argv, std::string_view description) {
  State& s = GetState();
  const std::string app = BaseName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  s.set = std::make_unique<FlagSet>(app, std::string(description));
  s.args.clear();
  for (int i = 1; i < argc; ++i) s.args.emplace_back(argv[i]);
}

FlagSet& CommandLine() {
  State& s = GetState();
  // Aborts rather than return a reference to no set.
  if (!s.set) {
    std::fputs("flags: used before Init\n", stderr);
    std::abort();
  }
  return *s.set;
}

const std::vector<std::string>& Args() {
  return GetState().args;
}

void Parse() {
  const Outcome o = CommandLine().Parse(Args(), DetectWidths());
  if (!o.exit) return;
  WriteAll(stdout, o.out);
  WriteAll(stderr, o.err);
  std::exit(o.status);
}

Widths ChooseWidths(const char* columns, int err_terminal, int out_terminal) {
  if (columns != nullptr && *columns != '\0') {
    std::string_view c(columns);
    // A leading plus is dropped unless a minus follows, because from_chars accepts only a minus
    // sign: "+120" gives 120 for both widths. "+-5", "80x" and values outside int fall through to
    // the terminal widths.
    if (c[0] == '+' && c.size() > 1 && c[1] != '-') c.remove_prefix(1);
    long long n = 0;
    const auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), n);
    if (ec == std::errc() && end == c.data() + c.size() && !c.empty() &&
        n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
      return Widths{static_cast<int>(n), static_cast<int>(n)};
    }
  }
  // With COLUMNS unset, stderr 100 columns wide and stdout not a terminal, this gives 100 and 80.
  return Widths{err_terminal > 0 ? err_terminal : 80, out_terminal > 0 ? out_terminal : 80};
}

Widths DetectWidths() {
  return ChooseWidths(std::getenv("COLUMNS"), TerminalWidth(STDERR_FILENO),
                      TerminalWidth(STDOUT_FILENO));
}

}  // namespace marlquist::platform::flags
