/*
 * Helpers that check HTTP header tokens, match comma-separated header values, give header names
 * their canonical capitalisation, and percent-decode and percent-escape URL text. The predicates
 * in the anonymous namespace decide character classes for the exported functions.
 */
#include "platform/http/ascii.h"

namespace marlquist::platform::http::detail {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

using base::HexValue;

bool ShouldEscapeInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Each comma-separated item is trimmed of spaces and tabs, then compared without case:
// "keep-alive, Close" holds "close". An empty value gives false. An empty item between two commas,
// as in "a,,b", is still compared.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = TrimSpace(value.substr(0, comma));
    if (EqualFoldAscii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    // A name with any non-token byte, such as a space, comes back exactly as given, with no case
    // change.
    if (!IsTokenChar(c)) return out;
  }
  // The first letter and each letter after a '-' become upper case, and the rest lower case, so
  // "content-TYPE" becomes "Content-Type".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Two characters must follow the '%', so a trailing "%4" fails. On failure, `out` keeps what
    // was decoded up to that point.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Two hex digits form one byte: "%2F" gives 2*16+15 = 47.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (!ShouldEscapeInPath(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    // The high four bits, then the low four, each select one upper-case hex digit: a space (0x20)
    // becomes "%20".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace marlquist::platform::http::detail
