#pragma once
// Test support: capture what the process-wide logger writes, one "<level>: <message>" per line.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace marlquist::testing_support {

struct LogLines : logger::Output {
  platform::base::Result<size_t> Write(std::string_view line) override {
    got.emplace_back(line);
    return line.size();
  }
  // How many lines hold `what`.
  size_t Count(std::string_view what) const {
    size_t n = 0;
    for (const std::string& line : got) n += line.find(what) != std::string::npos;
    return n;
  }
  std::vector<std::string> got;
};

struct LevelAndMessage : logger::Formatter {
  void Format(const logger::Entry& e, std::string& line) override {
    line = std::string(logger::LevelName(e.level)) + ": " + std::string(e.message);
  }
};

// Sends every message, debug included, to a new LogLines; InitDefaultLog undoes it.
inline std::shared_ptr<LogLines> CaptureLog() {
  auto lines = std::make_shared<LogLines>();
  logger::SetOutput(lines);
  logger::SetFormatter(std::make_unique<LevelAndMessage>());
  logger::SetThreshold(logger::Level::kDebug);
  return lines;
}

}  // namespace marlquist::testing_support
