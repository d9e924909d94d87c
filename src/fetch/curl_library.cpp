#include "fetch/curl_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace marlquist::fetch {

using platform::base::Error;
using platform::base::Result;

namespace {

// The name the dynamic loader knows libcurl's stable interface by (the one linking would record).
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary lib{};
  std::string error;  // empty once loaded
};

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& fn, std::string& error) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    error = std::string(kSoname) + ": " + name + " not found";
    return false;
  }
  fn = reinterpret_cast<Fn>(sym);
  return true;
}

Loaded Load() {
  Loaded out;
  // Never closed: handles in the fetcher's pool and libcurl's own threads outlive any caller.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.error = why != nullptr ? why : kSoname;
    return out;
  }
  CurlLibrary& c = out.lib;
  decltype(&curl_global_init) global_init = nullptr;
  if (!Resolve(handle, "curl_global_init", global_init, out.error) ||
      !Resolve(handle, "curl_easy_init", c.easy_init, out.error) ||
      !Resolve(handle, "curl_easy_setopt", c.easy_setopt, out.error) ||
      !Resolve(handle, "curl_easy_perform", c.easy_perform, out.error) ||
      !Resolve(handle, "curl_easy_getinfo", c.easy_getinfo, out.error) ||
      !Resolve(handle, "curl_easy_cleanup", c.easy_cleanup, out.error) ||
      !Resolve(handle, "curl_easy_strerror", c.easy_strerror, out.error)) {
    return out;
  }
  // libcurl fails to set itself up only when out of memory: stop, as on other such failures.
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  return out;
}

}  // namespace

Result<const CurlLibrary*> Curl() {
  // A function-local static: its initialisation runs once, and concurrent first callers wait
  // for it, which also keeps curl_global_init from running twice or beside another call. Never
  // destroyed, so that a fetcher destroyed at exit can still free its handles.
  static const Loaded* const loaded = new Loaded(Load());
  if (!loaded->error.empty()) return Error(loaded->error);
  return &loaded->lib;
}

}  // namespace marlquist::fetch
