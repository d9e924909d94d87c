#pragma once
// The exposition handler: gathers a registry and answers one HTTP request with the result in
// the negotiated format and compression, or with status 500 and the gather's error. Holds
// nothing between requests; any connection thread may call it.

#include "platform/expo/registry.h"
#include "platform/http/http.h"

namespace marlquist::platform::expo {

void ServeMetrics(const Registry& reg, http::ResponseWriter& w, const http::Request& r);

// The answer part alone, for a gather already made.
void WriteGathered(const Gathered& g, http::ResponseWriter& w, const http::Request& r);

}  // namespace marlquist::platform::expo
