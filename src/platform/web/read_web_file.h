#pragma once
// Reads a file named by the web configuration (or the configuration itself). Only regular files
// of at most kMaxWebConfigFileBytes are read: the files are looked at again while serving, so a
// FIFO or a device must not block a request, and a runaway file must not fill the memory.

#include <cstddef>
#include <string>

#include "platform/base/result.h"
#include "platform/web/web_config.h"

namespace marlquist::platform::web {

// Errors: "open <path>: <reason>", "read <path>: <reason>", "<path> is not a regular file",
// "<path> is larger than 1 MiB".
base::Result<std::string> ReadWebFile(const std::string& path);

}  // namespace marlquist::platform::web
