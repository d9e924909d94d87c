#pragma once
// The process-wide levelled logger.
//
// Log through the macros below; they test the level first (one atomic read) and compose the
// message only when it passes, then hand the line to the formatter and the output under the
// logger's one mutex. Any thread may log at any time. InitDefaultLog and Init run on the main
// thread during start-up, before other threads log.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logger/output.h"

namespace marlquist::logger {

enum class Level : uint32_t { kError = 2, kWarn = 3, kInfo = 4, kDebug = 5 };

// Where a logging call was made: the source path as built and the line.
struct Caller {
  const char* file = nullptr;
  int line = 0;
};

// One message that passed the threshold.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  Caller caller;  // file is nullptr when caller reporting is off
};

// Turns an entry into one whole line of bytes.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void Format(const Entry& entry, std::string& line) = 0;
};

// True when a message of this level passes the threshold.
bool Enabled(Level level);
// Logs an already composed message (the macros call this after Enabled).
void Write(Level level, std::string_view message, Caller caller);

// Start-up configuration: plain layout on standard error, threshold info, no callers.
void InitDefaultLog();
// File configuration when `output` is given (template layout, callers on), then the threshold
// from the level text: info, warn or debug in any letter case; anything else sets warn and
// logs why.
void Init(std::shared_ptr<Output> output, std::string_view level);

// Writes the formatted text to standard output as it is (no line end), then logs it at info.
template <typename... Args>
void LogOutput(fmt::format_string<Args...> format, Args&&... args);

// Replaces the formatter or the output (tests; Init uses them too).
void SetFormatter(std::unique_ptr<Formatter> formatter);
void SetOutput(std::shared_ptr<Output> output);
void SetReportCaller(bool on);
void SetThreshold(Level level);

// Printed names: "error", "warning", "info", "debug"; upper-case and four-letter forms.
std::string_view LevelName(Level level);
std::string_view LevelUpperName(Level level);
std::string_view LevelShortName(Level level);

namespace detail {
void LogOutputText(std::string_view text, Caller caller);
}

template <typename... Args>
void LogOutput(fmt::format_string<Args...> format, Args&&... args) {
  detail::LogOutputText(fmt::format(format, std::forward<Args>(args)...),
                        Caller{__FILE__, __LINE__});
}

}  // namespace marlquist::logger

// Formatted logging at a level: MQ_INFOF("Server is running on {}", address).
#define MQ_LOGF(level, ...)                                                        \
  do {                                                                             \
    if (::marlquist::logger::Enabled(level)) {                                     \
      ::marlquist::logger::Write(level, ::fmt::format(__VA_ARGS__),                \
                                 ::marlquist::logger::Caller{__FILE__, __LINE__}); \
    }                                                                              \
  } while (0)
#define MQ_ERRORF(...) MQ_LOGF(::marlquist::logger::Level::kError, __VA_ARGS__)
#define MQ_WARNF(...) MQ_LOGF(::marlquist::logger::Level::kWarn, __VA_ARGS__)
#define MQ_INFOF(...) MQ_LOGF(::marlquist::logger::Level::kInfo, __VA_ARGS__)
#define MQ_DEBUGF(...) MQ_LOGF(::marlquist::logger::Level::kDebug, __VA_ARGS__)
