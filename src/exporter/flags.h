#pragma once
// The exporter configuration's flag: config (-c), the path of the YAML configuration file. Its
// registration also gives help the short form h.

#include <string>

namespace marlquist::exporter {

inline constexpr const char* kDefaultConfigPath = "/etc/halvorn/marlquist.yaml";

// Registers in the process-wide flag set (after flags::Init and config::RegisterFlags).
void RegisterFlags();

// The value after a parse.
const std::string& ConfigPathFlag();

}  // namespace marlquist::exporter
