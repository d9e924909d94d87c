/*
 * Builds Error values whose text names the operation, the path or paths and the system's reason,
 * and which also keep the errno value.
 */
#include "logger/sys_error.h"

#include <string>
#include <system_error>

namespace marlquist::logger {

namespace {

std::string Reason(int err) {
  std::string text = std::generic_category().message(err);
  // Lowers only an ASCII capital first letter, so "Not a directory" becomes "not a directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

platform::base::Error PathError(std::string_view op, std::string_view path, int err) {
  return platform::base::Error(fmt::format("{} {}: {}", op, path, Reason(err)), err);
}

platform::base::Error LinkError(std::string_view op, std::string_view from, std::string_view to,
                                int err) {
  return platform::base::Error(fmt::format("{} {} {}: {}", op, from, to, Reason(err)), err);
}

}  // namespace marlquist::logger
