#pragma once
// The exporter settings decoded from the configuration file; no built-in defaults.

#include <string>

namespace marlquist::config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
  bool ExporterMetrics = false;  // the exporter's own figures (fetch health, build, process)
  bool StreamDetails = false;    // each stream's details and each application's clients
};

}  // namespace marlquist::config
