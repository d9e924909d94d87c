#pragma once
// Loading the configuration file over the exporter Config during start-up (main thread), before
// the log file is open.

#include <string>

#include "exporter/config.h"

namespace marlquist::server {

// Reads the file at `path` and decodes it over `config`, logging the outcome: on a read or
// parse failure the error and "Use default config" (the fields decoded so far stay, which for a
// malformed file is none), otherwise "Loaded config file from: <path>" and
// "CommonConfig file loaded". Never fails.
void LoadConfig(const std::string& path, exporter::Config& config);

}  // namespace marlquist::server
