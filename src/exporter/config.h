#pragma once
// The exporter configuration record and its built-in defaults.

#include <cstdint>
#include <string>

#include "logger/config.h"

namespace marlquist::exporter {

struct Config {
  logger::Config Logging;
  std::string Address;
  int64_t Port = 0;
  std::string MetricsPath;
  // The exporter-toolkit web configuration (TLS, basic auth); empty: plain, open HTTP.
  std::string WebConfigFile;
};

// The built-in defaults; the Server copies them whole at creation.
inline const Config& Defaults() {
  static const Config kDefaults{
      logger::Config{"debug", "/var/log/exporter.log", "10MB",
                     platform::base::Duration(int64_t{168} * 3600 * 1'000'000'000)},
      "127.0.0.1", 8080, "/metrics", ""};
  return kDefaults;
}

}  // namespace marlquist::exporter
