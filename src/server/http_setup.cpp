/*
 * Wires the HTTP front end: the landing page, the icon, the metrics path and the optional probe
 * and health routes go into one router. Optional rate limiting is added as a request step, and an
 * optional web configuration gates requests and supplies TLS. The server object is then built and
 * kept. Steps added with Use run in order before metrics and probe answers.
 */
#include <fmt/format.h>

#include <cstdio>

#include "exporter/registry.h"
#include "logger/logger.h"
#include "platform/base/quote.h"
#include "server/favicon.h"
#include "server/flags.h"
#include "server/health_endpoints.h"
#include "server/landing_page.h"
#include "server/metrics_endpoint.h"
#include "server/ratelimit_step.h"
#include "server/server.h"
#include "server/web_guard.h"

namespace marlquist::server {

using platform::base::Status;
namespace http = platform::http;

namespace {

// The router holds one handler per pattern, so the metrics path must be one it can take and
// does not hold yet (the page's and the icon's are registered first). A bad configured path
// falls back to the default, like every other config error.
std::string CheckedMetricsPath(const http::Router& router, const std::string& path) {
  // The fallback is returned without the checks the configured path gets.
  const std::string& fallback = exporter::Defaults().MetricsPath;
  // "/metrics2" passes; "metrics" and "" fall back, and so do "/" and "/favicon.ico", because
  // their routes exist already.
  if (!path.empty() && path[0] == '/' && !router.Has(path)) return path;
  MQ_ERRORF("Invalid metricsPath {}: it must begin with / and differ from / and /favicon.ico",
            platform::base::Quote(path));
  MQ_INFOF("Use default metricsPath: {}", fallback);
  return fallback;
}

}  // namespace

// Steps are appended, so they run in the order of the calls and of each list.
void Server::Use(std::initializer_list<HandlerFunc> steps) {
  handlers.insert(handlers.end(), steps.begin(), steps.end());
}

bool Server::RunSteps(http::ResponseWriter& w, const http::Request& r) {
  // Each request gets a fresh Request with no error, which steps may set.
  Request req{r, w, std::nullopt};
  for (const HandlerFunc& step : handlers) {
    step(req);
    // Stops at the first step that sets Error; later steps and the caller's answer are skipped.
    if (req.Error) return false;
  }
  return true;
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  if (!RunSteps(w, r)) return;
  ServeMetrics(*promReg, w, r);
}

Status Server::addOptionalRoutes(http::Router& router) {
  std::vector<std::string> paths;
  if (Routes.probe) paths.emplace_back(kProbePath);
  if (Routes.health_endpoints) {
    paths.emplace_back(kHealthyPath);
    paths.emplace_back(kReadyPath);
  }
  for (const std::string& path : paths) {
    // Checked before anything is registered, so a clash leaves the router without any optional
    // route.
    if (path == CommonConfig.MetricsPath) {
      return platform::base::Error(fmt::format(
          "metricsPath {} is also the path of a route the config file asks for; choose another",
          platform::base::Quote(path)));
    }
  }
  if (Routes.probe) {
    // The handler holds its own shared_ptr to the endpoint, so the endpoint lives as long as the
    // handler.
    Probe = std::make_shared<ProbeEndpoint>(Routes.probe_targets);
    router.Handle(std::string(kProbePath),
                  [this, probe = Probe](http::ResponseWriter& w, const http::Request& r) {
                    // The steps are handed over as the admit callback, so they run only after the
                    // probe has checked the target.
                    probe->Serve(w, r, [this](http::ResponseWriter& w2, const http::Request& r2) {
                      return RunSteps(w2, r2);
                    });
                  });
  }
  if (Routes.health_endpoints) RegisterHealthRoutes(router, Ready);
  return {};
}

Status Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);
  auto router = std::make_shared<http::Router>();
  // The page links to the metrics path, so it is rendered once that path is settled, below.
  auto landing = std::make_shared<LandingPageHandler>(std::string());
  auto icon = std::make_shared<Favicon>();
  router->Handle("/", [landing](http::ResponseWriter& w, const http::Request& r) {
    landing->ServeHTTP(w, r);
  });
  router->Handle("/favicon.ico", [icon](http::ResponseWriter& w, const http::Request& r) {
    icon->ServeHTTP(w, r);
  });
  // Runs after the two fixed routes exist, so Has rejects their paths.
  CommonConfig.MetricsPath = CheckedMetricsPath(*router, CommonConfig.MetricsPath);
  router->Handle(CommonConfig.MetricsPath,
                 [this](http::ResponseWriter& w, const http::Request& r) { ServeHTTP(w, r); });
  if (auto st = addOptionalRoutes(*router); !st) return st;

  if (UseRateLimitFlag()) {
    auto bucket = ratelimit::NewRateLimiter(RateLimitIntervalFlag(), RateLimitSizeFlag());
    std::shared_ptr<ratelimit::RateLimiter> limiter;
    // A failed limiter is only logged; the step is still added, with an empty limiter.
    if (!bucket) {
      MQ_ERRORF("ratelimit middleware init error: {}", bucket.error());
    } else {
      limiter = std::move(*bucket);
    }
    Use({Ratelimit(limiter, RateLimitIntervalFlag(), RateLimitSizeFlag())});
  }

  // A web configuration that cannot be used stops the start: nothing is served without the
  // protection it asks for.
  std::shared_ptr<WebGuard> guard;
  bool tls = false;
  if (!CommonConfig.WebConfigFile.empty()) {
    auto watcher = platform::web::WebConfigWatcher::Open(CommonConfig.WebConfigFile);
    if (!watcher) {
      return platform::base::Error(fmt::format("Failed to load web config file {}: {}",
                                               CommonConfig.WebConfigFile,
                                               watcher.error().message()));
    }
    tls = (*watcher)->TlsAtStart();
    guard = std::make_shared<WebGuard>(std::move(*watcher));
  }

  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  std::fputs(
      fmt::format("Listening and serving {} on [{}://{}]\n", Name, tls ? "https" : "http", address)
          .c_str(),
      stdout);
  std::fflush(stdout);
  http::Handler serve = [router](http::ResponseWriter& w, const http::Request& r) {
    router->Serve(w, r);
  };
  http::ServerOptions options;
  // The guard sees the head before any of the body is read.
  if (guard) {
    options.gate = [guard](http::ResponseWriter& w, const http::Request& r) {
      return guard->Admit(w, r);
    };
  }
  options.warn = [](const std::string& text) { MQ_WARNF("{}", text); };
  // tls is only true when a guard was made above, so guard is non-null here.
  if (tls) options.tls = [guard] { return guard->HandshakeContext(); };
  auto http_server = std::make_unique<http::Server>(address, std::move(serve), std::move(options));

  auto page =
      NewLandingPage("", Name, {LandingPageLinks{CommonConfig.MetricsPath, "Metrics"}}, Version);
  if (!page) {
    MQ_ERRORF("Failed to create landing page: {}", page.error());
    // The built http_server is dropped on this path, and server stays unset.
    return page.error();
  }
  *landing = std::move(*page);
  server = std::move(http_server);
  MQ_INFOF("Server is running on {}", address);
  return {};
}

}  // namespace marlquist::server
