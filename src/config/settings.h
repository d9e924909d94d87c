#pragma once
// The exporter settings decoded from the configuration file; no built-in defaults.

#include <cstdint>
#include <string>

namespace marlquist::config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
  bool ExporterMetrics = false;  // the exporter's own figures (fetch health, build, process)
  bool StreamDetails = false;    // each stream's details and each application's clients
  int64_t NginxWorkers = 1;      // NGINX's worker processes, each read and merged when above 1
};

}  // namespace marlquist::config
