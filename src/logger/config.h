#pragma once
// The `log` section of the configuration.

#include <string>

#include "platform/base/duration.h"

namespace marlquist::logger {

struct Config {
  std::string Level;    // threshold text: info, warn or debug
  std::string LogPath;  // path of the log file
  std::string MaxSize;  // byte-size text such as "10MB"
  platform::base::Duration MaxAge{0};
};

}  // namespace marlquist::logger
