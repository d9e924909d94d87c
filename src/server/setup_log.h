#pragma once
// The set-up step that switches the logger from standard error to the rotating log file.

#include "logger/config.h"
#include "platform/base/result.h"

namespace marlquist::server {

// Converts `cfg.MaxSize` to bytes (on failure logs "Parsing log size failed: <reason>" and
// returns that error, leaving the logger as it was), then builds the FileRotator from the log
// path, that size and `cfg.MaxAge`, and installs the file configuration at `cfg.Level`.
// Runs once, on the main thread, during set-up.
platform::base::Status SetupLog(const logger::Config& cfg);

}  // namespace marlquist::server
