/*
 * Case-insensitive header lookups over the request's header list. Header returns the first match
 * and HeaderValues returns all matches in order.
 */
#include "platform/http/ascii.h"
#include "platform/http/http.h"

namespace marlquist::platform::http {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (detail::EqualFoldAscii(key, name)) return value;
  }
  // A missing header and a header with an empty value both give an empty view.
  return {};
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : headers) {
    if (detail::EqualFoldAscii(key, name)) out.push_back(value);
  }
  return out;
}

}  // namespace marlquist::platform::http
