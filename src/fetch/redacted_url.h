#pragma once
// A URL fit to show to whoever reaches the exporter: a password in its user information is
// replaced by "xxxxx", as Go's url.URL.Redacted writes it.

#include <string>
#include <string_view>

namespace marlquist::fetch {

inline std::string RedactedUrl(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t host_start = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", host_start);
  const std::string_view authority = url.substr(host_start, authority_end - host_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host_start + colon + 1));
  out += "xxxxx";
  out += url.substr(host_start + at);
  return out;
}

}  // namespace marlquist::fetch
