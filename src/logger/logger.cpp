/*
 * Carries each message from the level check through the formatter to the output, and holds the
 * process-wide threshold and the one State behind a mutex. Enabled reads the atomic threshold
 * without the lock. Everything else Write touches sits in State under mu, so formatting and
 * writing of one line never interleave with another line or a Set call. Standard error is the
 * output until SetOutput installs another, and Init and InitDefaultLog compose the Set calls into
 * the two configurations.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "logger/plain_formatter.h"
#include "logger/template_formatter.h"

namespace marlquist::logger {

namespace {

// Writes each line to standard error with one write call.
class StderrOutput : public Output {
 public:
  // Loops because write may take only part of the line. EINTR retries, any other error returns
  // errno's text, and success returns the whole line's size.
  platform::base::Result<size_t> Write(std::string_view line) override {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::base::Error(fmt::format("write /dev/stderr: {}", std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
};

// Guarded by mu: output, formatter, report_caller and the scratch line.
struct State {
  std::mutex mu;
  std::shared_ptr<Output> output = std::make_shared<StderrOutput>();
  std::unique_ptr<Formatter> formatter = std::make_unique<PlainFormatter>(STDERR_FILENO);
  bool report_caller = false;
  std::string line;
};

// Holds the numeric Level; relaxed order suffices since no other data is published with it.
std::atomic<uint32_t> g_threshold{static_cast<uint32_t>(Level::kInfo)};

State& GetState() {
  static State* state = new State();  // never destroyed: threads may log during exit
  return *state;
}

// Used for the logger's own failure reports. It gives up silently on an error other than EINTR or
// on a zero-byte write, since there is nowhere left to report to.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool Enabled(Level level) {
  // Lower values are more severe: with the threshold at kInfo (4), kWarn (3) passes and kDebug (5)
  // does not.
  return static_cast<uint32_t>(level) <= g_threshold.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view message, Caller caller) {
  State& s = GetState();
  // The time is taken before waiting for the mutex, so lines from racing threads can land slightly
  // out of time order.
  Entry entry{std::chrono::system_clock::now(), level, message, Caller{}};
  std::lock_guard lock(s.mu);
  if (s.report_caller) entry.caller = caller;
  s.line.clear();
  s.formatter->Format(entry, s.line);
  auto written = s.output->Write(s.line);
  // Written with WriteStderr rather than through the logger: mu is held here and std::mutex is not
  // recursive, so logging from here would lock it again.
  if (!written) WriteStderr(fmt::format("Failed to write to log, {}\n", written.error()));
  if (s.line.capacity() > 64 * 1024) std::string().swap(s.line);  // don't keep a huge line
}

void SetFormatter(std::unique_ptr<Formatter> formatter) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.formatter = std::move(formatter);
}

void SetOutput(std::shared_ptr<Output> output) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.output = output ? std::move(output) : std::make_shared<StderrOutput>();
}

void SetReportCaller(bool on) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.report_caller = on;
}

void SetThreshold(Level level) {
  g_threshold.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
}

void InitDefaultLog() {
  Init(nullptr, "info");
  SetFormatter(std::make_unique<PlainFormatter>(STDERR_FILENO));
  // Normally already so at process start; made explicit so the start-up configuration is whole
  // whatever ran before.
  SetOutput(nullptr);
  SetReportCaller(false);
}

void Init(std::shared_ptr<Output> output, std::string_view level) {
  if (output) {
    SetReportCaller(true);
    SetFormatter(std::make_unique<TemplateFormatter>());
    SetOutput(std::move(output));
  }
  // Lower-cased through unsigned char so bytes above 127 never reach tolower as negative values;
  // "DEBUG" selects debug.
  std::string lower(level);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "info") {
    SetThreshold(Level::kInfo);
  } else if (lower == "warn") {
    SetThreshold(Level::kWarn);
  } else if (lower == "debug") {
    SetThreshold(Level::kDebug);
  } else {
    // Set before the warnings so that both of them pass the new threshold.
    SetThreshold(Level::kWarn);
    MQ_WARNF("unknown log level: {}, use default level: warn", lower);
    MQ_WARNF("support level is [debug,info,warn]");
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "unknown";
}

std::string_view LevelUpperName(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARNING";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
  }
  return "UNKNOWN";
}

std::string_view LevelShortName(Level level) {
  // Keeps the first four letters: "WARNING" becomes "WARN" and "DEBUG" becomes "DEBU".
  return LevelUpperName(level).substr(0, 4);
}

namespace detail {

void LogOutputText(std::string_view text, Caller caller) {
  // The standard-output copy is written outside the logger's mutex; its errors are ignored.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Tested here because LogOutput reaches this path without the macros' own Enabled check.
  if (Enabled(Level::kInfo)) Write(Level::kInfo, text, caller);
}

}  // namespace detail

}  // namespace marlquist::logger
