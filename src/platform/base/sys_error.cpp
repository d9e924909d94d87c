/*
 * Builds system-call errors whose text ends with strerror's reason and whose code is the errno
 * value.
 */
#include "platform/base/sys_error.h"

#include <cstring>

namespace marlquist::platform::base {

namespace {

bool Upper(char c) {
  return c >= 'A' && c <= 'Z';
}

}  // namespace

std::string SysReason(int err) {
  std::string text = std::strerror(err);
  // Lowers the first letter only when the second is not upper case too, so a text opening with an
  // acronym keeps its case.
  if (!text.empty() && Upper(text[0]) && (text.size() < 2 || !Upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, SysReason(err)), err);
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error(fmt::format("{} {} {}: {}", op, from, to, SysReason(err)), err);
}

}  // namespace marlquist::platform::base
