#pragma once
// The configuration keys of the optional routes: probe_targets (the /probe route and the
// statistics pages it may fetch) and health_endpoints (/-/healthy and /-/ready). Read once at
// start-up on the main thread.

#include <string>
#include <string_view>
#include <vector>

#include "fetch/fetch_options.h"
#include "platform/base/result.h"
#include "platform/yaml/document.h"

namespace marlquist::server {

struct ProbeTarget {
  std::string name;
  std::string stat_url;
  fetch::FetchOptions options;  // the password read from basic_auth's password_file
};

struct RouteKeys {
  bool health_endpoints = false;
  bool probe = false;  // probe_targets was given (an empty mapping serves /probe, naming none)
  std::vector<ProbeTarget> probe_targets;  // in the file's order
};

// Whether `key` is one of these top-level keys.
bool IsRouteKey(std::string_view key);

// Decodes the keys from a parsed configuration. Every fault refuses the start, naming the key
// or the target and its line: a value of the wrong kind, a target that is not a mapping, lacks
// stat_url, has a URL that is not http(s), an unknown key, a repeated name, a basic_auth
// without both username and password_file, or a ca_file or password_file that cannot be read.
// The password file is read here, once; one trailing line end is dropped.
platform::base::Result<RouteKeys> DecodeRouteKeys(const platform::yaml::Document& doc);

// Reads the file at `path` for the keys. A file that cannot be read or parsed gives none of
// them and no error: loading the rest of the configuration has already said so.
platform::base::Result<RouteKeys> LoadRouteKeys(const std::string& path);

}  // namespace marlquist::server
