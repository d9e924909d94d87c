#pragma once
// Small ASCII helpers shared by the HTTP layer's translation units. Internal to this folder.

#include <string>
#include <string_view>

#include "platform/base/ascii.h"

namespace marlquist::platform::http::detail {

using base::EqualFoldAscii;
using base::LowerAscii;

// True when the comma-separated header value holds `token`, compared without case.
bool HasToken(std::string_view value, std::string_view token);

// The canonical spelling of a header name ("content-type" -> "Content-Type"). A name with a
// character outside the token set is returned unchanged.
std::string CanonicalKey(std::string_view name);

// Percent-decodes `in` into `out`; false on a malformed escape.
bool Unescape(std::string_view in, std::string& out);
// Escapes a path for use in a URL, keeping "/" and the characters a path may carry as is.
std::string EscapePath(std::string_view path);

}  // namespace marlquist::platform::http::detail
