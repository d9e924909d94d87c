#pragma once
// A sink that takes one whole log line per Write and may fail. The logger calls it under its
// mutex only, so implementations need no lock of their own.

#include <cstddef>
#include <string_view>

#include "platform/base/result.h"

namespace marlquist::logger {

class Output {
 public:
  virtual ~Output() = default;
  virtual platform::base::Result<size_t> Write(std::string_view line) = 0;
};

}  // namespace marlquist::logger
