/*
 * Checks request-target text by hand. Parse refuses control characters, splits off a lower-cased
 * scheme, and checks the authority for URLs that have a scheme followed by "//". It then checks
 * the %-escapes of the path. ParseRequestTarget puts the quoted text in front of each error, and
 * ValidateURI accepts only http and https. Nothing after the first '?' is ever checked.
 */
#include "util/validate_uri.h"

#include "platform/base/ascii.h"
#include "platform/base/quote.h"

namespace marlquist::util {

namespace {

using platform::base::Error;
using platform::base::Quote;
using platform::base::Result;
using platform::base::Status;

using platform::base::HexValue;
using platform::base::IsAsciiDigit;
using platform::base::IsAsciiLetter;
using platform::base::IsHexDigit;

std::string EscapeError(std::string_view s) {
  return "invalid URL escape " + Quote(s);
}

// Characters a host may hold as they are.
bool HostChar(unsigned char c) {
  if (c >= 0x80 || IsAsciiLetter(static_cast<char>(c)) || IsAsciiDigit(static_cast<char>(c)))
    return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    default:
      return false;
  }
}

// Checks the %-escapes of a component; in a host they may only encode non-ASCII bytes (or %25).
Status CheckEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // An escape needs two hex digits after '%'. For "a%2" at i=1, 3 >= 3 holds, so the error
      // quotes "%2".
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        return Error(EscapeError(s.substr(i, 3)));
      }
      // A first digit below 8 encodes a byte below 0x80, so in a host "%41" is refused while "%C3"
      // and "%25" pass.
      if (host && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error(EscapeError(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    if (host && !HostChar(static_cast<unsigned char>(s[i]))) {
      return Error("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  return {};
}

bool ValidPort(std::string_view colon_port) {
  // An empty suffix means there is no port. A lone ":" passes with zero digits.
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

Status CheckHost(std::string_view host) {
  // The last ']' ends a bracketed host. For "[::1]:80" the port is ":80" and "[::1" is checked for
  // characters.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidPort(port)) return Error("invalid port " + Quote(port) + " after host");
    return CheckEscapes(host.substr(0, close), true);
  }
  // Only the text after the last colon must be digits, so "h:8x" is refused.
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !ValidPort(host.substr(colon))) {
    return Error("invalid port " + Quote(host.substr(colon)) + " after host");
  }
  return CheckEscapes(host, true);
}

bool UserinfoChar(char c) {
  if (IsAsciiLetter(c) || IsAsciiDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

Status CheckAuthority(std::string_view authority) {
  // The last '@' splits userinfo from host, so any earlier '@' stays in the userinfo, which allows
  // it.
  const size_t at = authority.rfind('@');
  const Status host =
      CheckHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  // A host error is reported before any userinfo error.
  if (!host.ok() || at == std::string_view::npos) return host;
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!UserinfoChar(c)) return Error("net/url: invalid userinfo");
  }
  return CheckEscapes(userinfo, false);
}

Result<std::string> Parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < ' ' || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  if (raw.empty()) return Error("empty url");
  if (raw == "*") return std::string();
  std::string scheme;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAsciiLetter(c)) continue;
    if (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // Setting bit 0x20 lower-cases letters only.
  for (char& c : scheme) c = static_cast<char>(c | (IsAsciiLetter(c) ? 0x20 : 0));
  rest = rest.substr(0, rest.find('?'));
  // "mailto:x" returns "mailto", "http:" returns "http", and "x" is refused.
  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty()) return scheme;  // an opaque URI such as mailto:x
    return Error("invalid URI for request");
  }
  // Without a scheme, "//h" is read as a path.
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Status s = CheckAuthority(authority); !s.ok()) return s.error();
  }
  // Path escapes may encode any byte.
  if (Status s = CheckEscapes(rest, false); !s.ok()) return s.error();
  return scheme;
}

}  // namespace

Result<std::string> ParseRequestTarget(std::string_view text) {
  auto r = Parse(text);
  if (!r.ok()) return Error("parse " + Quote(text) + ": " + r.error().message());
  return r;
}

Status ValidateURI(std::string_view text) {
  auto scheme = ParseRequestTarget(text);
  if (!scheme.ok())
    return platform::base::Wrap(scheme.error(), "invalid URI format: {}", scheme.error().message());
  if (*scheme != "http" && *scheme != "https") return Error("unsupported scheme: " + *scheme);
  return {};
}

}  // namespace marlquist::util
