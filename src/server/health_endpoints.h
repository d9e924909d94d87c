#pragma once
// The health routes for orchestrators, on GET and HEAD: /-/healthy answers 200 "Healthy" while
// the process serves; /-/ready answers 200 "Ready" when the main statistics page answered at
// its last fetch, else 503 "Not ready: <reason>". Other methods get 405. Registered during
// set-up; any connection thread may serve them.

#include <functional>

#include "platform/base/result.h"
#include "platform/http/http.h"

namespace marlquist::server {

inline constexpr const char* kHealthyPath = "/-/healthy";
inline constexpr const char* kReadyPath = "/-/ready";

// `ready` tells whether the main statistics page answered; none counts as ready.
void RegisterHealthRoutes(platform::http::Router& router,
                          std::function<platform::base::Status()> ready);

}  // namespace marlquist::server
