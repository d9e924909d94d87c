#pragma once
// The statistics collection's flag: stat_url, the URL of the NGINX-RTMP statistics page.

#include <string>

namespace marlquist::collector {

inline constexpr const char* kDefaultStatUrl = "http://127.0.0.1:8080/stat";

// Registers in the process-wide flag set (after the exporter's flags).
void RegisterStatUrlFlag();

// The value after a parse.
const std::string& StatUrlFlag();

}  // namespace marlquist::collector
