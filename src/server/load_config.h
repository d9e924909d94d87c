#pragma once
// Loading the configuration file over the exporter Config during start-up (main thread), before
// the log file is open.

#include <string>

#include "exporter/config.h"
#include "platform/base/result.h"

namespace marlquist::server {

// Reads the file at `path` and decodes it over `config`, logging the outcome: on a read or
// parse failure the error and "Use default config" (the fields decoded so far stay, which for a
// malformed file is none), otherwise "Loaded config file from: <path>" and
// "CommonConfig file loaded". Fails only when the file asks for a web configuration in a form
// that cannot be used: serving without the protection it asks for is never a fallback.
platform::base::Status LoadConfig(const std::string& path, exporter::Config& config);

}  // namespace marlquist::server
