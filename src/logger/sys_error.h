#pragma once
// Errors of file-system calls worded the usual way: the operation, the path(s) and the
// system's reason in lower case ("open /x/y.log: not a directory").

#include <string_view>

#include "platform/base/error.h"

namespace marlquist::logger {

platform::base::Error PathError(std::string_view op, std::string_view path, int err);
platform::base::Error LinkError(std::string_view op, std::string_view from, std::string_view to,
                                int err);

}  // namespace marlquist::logger
