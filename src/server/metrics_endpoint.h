#pragma once
// The metrics endpoint over HTTP: gathers the registry, answers in the format and compression
// the request negotiates (or 500 with the gather's error, uncompressed), and applies the
// process's memory policy to bursts of overlapping scrapes. Any connection thread may call it.

#include "platform/expo/registry.h"
#include "platform/http/http.h"

namespace marlquist::server {

void ServeMetrics(const platform::expo::Registry& reg, platform::http::ResponseWriter& w,
                  const platform::http::Request& r);

}  // namespace marlquist::server
