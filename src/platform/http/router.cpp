// Path cleaning and classic prefix routing.

#include <cstdio>
#include <cstdlib>

#include "platform/http/ascii.h"
#include "platform/http/http.h"

namespace marlquist::platform::http {
namespace {

// The lexical cleaning of a rooted path: repeated slashes collapse, "." goes, ".." removes the
// element before it (never climbing above the root). The result has no trailing slash unless it
// is "/" itself.
std::string CleanRooted(std::string_view p) {
  std::string out = "/";
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > 1) out.resize(out.rfind('/') == 0 ? 1 : out.rfind('/'));
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(elem);
  }
  return out;
}

std::string WithQuery(std::string path, std::string_view query) {
  path = detail::EscapePath(path);
  // An empty query ("/x?") is dropped like any absent one.
  if (!query.empty()) {
    path.push_back('?');
    path.append(query);
  }
  return path;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string cleaned = CleanRooted(path);
  if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/' || !handler || Has(pattern)) {
    std::fprintf(stderr, "http: invalid or repeated route pattern \"%s\"\n", pattern.c_str());
    std::abort();
  }
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

bool Router::Has(std::string_view pattern) const {
  for (const Route& r : routes_) {
    if (r.pattern == pattern) return true;
  }
  return false;
}

const Router::Route* Router::Match(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.pattern == path) return &r;
    if (r.pattern.back() != '/' || !path.starts_with(r.pattern)) continue;
    if (best == nullptr || r.pattern.size() > best->pattern.size()) best = &r;
  }
  return best;
}

void Router::Serve(ResponseWriter& w, const Request& r) const {
  if (r.target == "*") {
    // "OPTIONS *" asks about the server as a whole; "*" means nothing to any other method.
    if (r.method == "OPTIONS") {
      w.SetHeader("Content-Length", "0");
      w.WriteHeader(200);
      return;
    }
    if (r.version >= 11) w.SetHeader("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  // Routing works on the decoded path; the server has already refused malformed escapes.
  std::string path;
  if (!detail::Unescape(r.path, path)) path = r.path;

  // CONNECT targets are authorities, not paths, so they are matched as they came.
  std::string cleaned = r.method == "CONNECT" ? path : CleanPath(path);
  // A request for "/x" when only the tree "/x/" is registered goes to the tree.
  if (!cleaned.empty() && cleaned.back() != '/' && !Has(cleaned) && Has(cleaned + "/")) {
    Redirect(w, r, WithQuery(cleaned + "/", r.query), 301);
    return;
  }
  if (cleaned != path) {
    Redirect(w, r, WithQuery(cleaned, r.query), 301);
    return;
  }
  if (const Route* route = Match(path)) {
    route->handler(w, r);
    return;
  }
  NotFound(w, r);
}

}  // namespace marlquist::platform::http
