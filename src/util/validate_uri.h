#pragma once
// Checks that a text is an http or https URL.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace marlquist::util {

// Parses `text` as a request target: an absolute URI or an absolute path. Returns the scheme,
// lower-cased (empty for a path), or an error `parse "<text>": <reason>`.
platform::base::Result<std::string> ParseRequestTarget(std::string_view text);

// None when `text` parses as a request target with the scheme http or https; otherwise
// "invalid URI format: <parse error>" (keeping the parse error as its cause) or
// "unsupported scheme: <scheme>".
platform::base::Status ValidateURI(std::string_view text);

}  // namespace marlquist::util
