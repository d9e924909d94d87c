// Path cleaning and routing on arbitrary targets. Input: the method, a newline, the target.
// Checks that cleaning is idempotent and well-formed, and that a redirect leads to a target
// that is served without another redirect.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/target.h"

using namespace marlquist::platform::http;

namespace {

// Built once on first use and never freed, so every input meets the same routes: two exact paths,
// the /tree/ subtree, and a root handler that answers only "/" itself and sends NotFound for
// anything else.
const Router& TheRouter() {
  static const Router* router = [] {
    auto* r = new Router;
    auto ok = [](ResponseWriter& w, const Request&) { w.Write("ok"); };
    r->Handle("/metrics", ok);
    r->Handle("/favicon.ico", ok);
    r->Handle("/tree/", ok);
    r->Handle("/", [](ResponseWriter& w, const Request& q) {
      if (q.path != "/") return NotFound(w, q);
      w.Write("root");
    });
    return r;
  }();
  return *router;
}

void Check(bool cond) {
  if (!cond) std::abort();
}

// Fills the request the way the server would and returns -1 when SplitTarget refuses the target,
// otherwise the router's status; a non-null `location` receives the Location header.
int Serve(std::string_view method, std::string_view target, std::string* location) {
  Request r;
  r.method = method;
  r.target = target;
  detail::TargetParts parts;
  if (!detail::SplitTarget(method, target, parts)) return -1;
  r.path = parts.path;
  r.query = parts.query;
  r.has_query = parts.has_query;
  ResponseWriter w;
  TheRouter().Serve(w, r);
  if (location) *location = std::string(w.GetHeader("Location"));
  return w.Status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  // With no newline the whole input is the target and the method is GET.
  std::string_view method = nl == std::string_view::npos ? "GET" : in.substr(0, nl);
  std::string_view target = nl == std::string_view::npos ? in : in.substr(nl + 1);

  // The cleaned path must be a fixed point of CleanPath, start with '/', and hold no empty, "." or
  // ".." segment.
  std::string cleaned = CleanPath(target);
  Check(CleanPath(cleaned) == cleaned);
  Check(cleaned.front() == '/');
  Check(cleaned.find("//") == std::string::npos);
  Check(cleaned.find("/./") == std::string::npos && cleaned.find("/../") == std::string::npos);
  // A trailing slash must survive cleaning exactly when the target had one; a result of "/" is
  // exempt.
  Check(cleaned == "/" || (!target.empty() && target.back() == '/') == (cleaned.back() == '/'));

  std::string location;
  // A redirect must name a rooted target that, served again with the same method, does not
  // redirect once more; CONNECT is left out of this check.
  if (Serve(method, target, &location) == 301 && method != "CONNECT") {
    Check(!location.empty() && location.front() == '/');
    Check(Serve(method, location, nullptr) != 301);
  }
  return 0;
}
