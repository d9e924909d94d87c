#pragma once
// Errors of system calls worded the usual way: the operation, the path(s) and the system's reason
// in lower case ("open /x/y.log: not a directory"). The error carries errno as its code.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace marlquist::platform::base {

// The system's text for `err` with its first letter lowered, unless it starts an acronym.
std::string SysReason(int err);

// "<op> <path>: <reason>".
Error PathError(std::string_view op, std::string_view path, int err);

// "<op> <from> <to>: <reason>", for calls on two paths such as rename.
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);

}  // namespace marlquist::platform::base
