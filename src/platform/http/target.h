#pragma once
// Splitting and checking a request target (origin, absolute, authority and asterisk forms).
// Internal.

#include <string_view>

namespace marlquist::platform::http::detail {

struct TargetParts {
  std::string_view path;
  std::string_view query;
  bool has_query = false;
};

// False when the target is not one a request may carry (no leading "/" and no scheme, or a
// malformed percent escape in the path).
bool SplitTarget(std::string_view method, std::string_view target, TargetParts& out);

// True when every byte of a Host header value may appear in a host name or address.
bool ValidHost(std::string_view host);

}  // namespace marlquist::platform::http::detail
