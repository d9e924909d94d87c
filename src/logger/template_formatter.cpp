/*
 * Formats log-file lines: the level in capitals, the local time in RFC 3339, the caller when the
 * entry has one, and the message.
 */
#include "logger/template_formatter.h"

#include <ctime>

namespace marlquist::logger {

void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before the epoch needs a borrow: -1 ns gives secs 0
  // and frac -1, which become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    char digits[10];
    // Nine zero-padded digits with trailing zeros cut: 500000000 prints ".5" and 1200 prints
    // ".0000012".
    int n = 9;
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    while (n > 0 && digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  }
  // tm_gmtoff is seconds east of UTC: 19800 prints "+05:30" and -18000 prints "-05:00".
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // Whole minutes only; an offset of less than a minute west still prints "+00:00".
    const long minutes = off / 60;
    const long a = minutes < 0 ? -minutes : minutes;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", minutes < 0 ? '-' : '+', a / 60,
                   a % 60);
  }
}

void TemplateFormatter::Format(const Entry& entry, std::string& line) {
  line += '[';
  line += LevelUpperName(entry.level);
  line += "] ";
  AppendRfc3339Local(line, entry.time);
  line += "  ";
  if (entry.caller.file != nullptr) {
    fmt::format_to(std::back_inserter(line), "[{}:{}]", entry.caller.file, entry.caller.line);
  }
  // Without a caller the line reads "[INFO] <time>  :  message".
  line += ":  ";
  line += entry.message;
  line += '\n';
}

}  // namespace marlquist::logger
