#pragma once
// The exporter settings decoded from the configuration file; no built-in defaults.

#include <string>

namespace marlquist::config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace marlquist::config
