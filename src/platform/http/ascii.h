#pragma once
// Small ASCII helpers shared by the HTTP layer's translation units. Internal to this folder.

#include <string>
#include <string_view>

namespace marlquist::platform::http::detail {

inline char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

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
