/*
 * Checks and splits request targets. SplitTarget recognises the asterisk, CONNECT authority,
 * origin and absolute forms, and fills the path and query as views into the target. ValidHost
 * checks a Host value byte by byte.
 */
#include "platform/http/target.h"

#include <string>

#include "platform/base/ascii.h"
#include "platform/http/ascii.h"

namespace marlquist::platform::http::detail {
namespace {

using base::IsAsciiDigit;
using base::IsAsciiLetter;

// The length of a leading "scheme:" or 0.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsAsciiLetter(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i + 1;
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

bool SplitTarget(std::string_view method, std::string_view target, TargetParts& out) {
  out = TargetParts{};
  if (target == "*") {
    out.path = target;
    return true;
  }
  // An authority target is accepted when non-empty, with the path and query left empty.
  if (method == "CONNECT" && !target.starts_with('/')) return !target.empty();  // authority form
  std::string_view rest = target;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = rest.substr(q + 1);
    out.has_query = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    size_t scheme = SchemeLength(rest);
    if (scheme == 0) return false;
    rest.remove_prefix(scheme);
    if (rest.starts_with("//")) {
      size_t slash = rest.find('/', 2);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else {
      rest = {};  // an opaque target has no path
    }
  }
  std::string decoded;
  // The decoded text only proves the escapes are well formed. The path itself is kept escaped.
  if (!Unescape(rest, decoded)) return false;
  out.path = rest;
  return true;
}

// An empty host passes.
bool ValidHost(std::string_view host) {
  for (char c : host) {
    bool ok = IsAsciiLetter(c) || IsAsciiDigit(c) ||
              std::string_view("!$%&'()*+,-.:;=@[]_~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace marlquist::platform::http::detail
