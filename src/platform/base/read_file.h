#pragma once
// Reads a whole file, with errors worded as "open <path>: <reason>" or "read <path>: <reason>".

#include <string>

#include "platform/base/result.h"

namespace marlquist::platform::base {

Result<std::string> ReadFile(const std::string& path);

}  // namespace marlquist::platform::base
