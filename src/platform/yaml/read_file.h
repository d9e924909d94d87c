#pragma once
// Reads a whole file, with errors worded as "open <path>: <reason>" or "read <path>: <reason>".

#include <string>

#include "platform/base/result.h"

namespace marlquist::platform::yaml {

base::Result<std::string> ReadFile(const std::string& path);

// The lower-case system error text ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace marlquist::platform::yaml
