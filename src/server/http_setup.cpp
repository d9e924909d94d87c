#include <fmt/format.h>

#include <cstdio>

#include "exporter/registry.h"
#include "logger/logger.h"
#include "platform/base/quote.h"
#include "platform/expo/handler.h"
#include "server/favicon.h"
#include "server/flags.h"
#include "server/landing_page.h"
#include "server/ratelimit_step.h"
#include "server/server.h"
#include "server/web_guard.h"

namespace marlquist::server {

using platform::base::Status;
namespace http = platform::http;

namespace {

// The router holds one handler per pattern, so the metrics path must not collide with the page
// or the icon. A bad configured path falls back to the default, like every other config error.
std::string CheckedMetricsPath(const std::string& path) {
  const std::string& fallback = exporter::Defaults().MetricsPath;
  if (!path.empty() && path[0] == '/' && path != "/" && path != "/favicon.ico") return path;
  MQ_ERRORF("Invalid metricsPath {}: it must begin with / and differ from / and /favicon.ico",
            platform::base::Quote(path));
  MQ_INFOF("Use default metricsPath: {}", fallback);
  return fallback;
}

}  // namespace

void Server::Use(std::initializer_list<HandlerFunc> steps) {
  handlers.insert(handlers.end(), steps.begin(), steps.end());
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  Request req{r, w, std::nullopt, handlers};
  for (const HandlerFunc& step : handlers) {
    step(req);
    if (req.Error) return;
  }
  platform::expo::ServeMetrics(*promReg, w, r);
}

Status Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);
  CommonConfig.MetricsPath = CheckedMetricsPath(CommonConfig.MetricsPath);
  auto router = std::make_shared<http::Router>();
  router->Handle(CommonConfig.MetricsPath,
                 [this](http::ResponseWriter& w, const http::Request& r) { ServeHTTP(w, r); });

  if (UseRateLimitFlag()) {
    auto bucket = ratelimit::NewRateLimiter(RateLimitIntervalFlag(), RateLimitSizeFlag());
    std::shared_ptr<ratelimit::RateLimiter> limiter;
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
  if (tls) options.tls = [guard] { return guard->HandshakeContext(); };
  auto http_server = std::make_unique<http::Server>(address, std::move(serve), std::move(options));

  auto page =
      NewLandingPage("", Name, {LandingPageLinks{CommonConfig.MetricsPath, "Metrics"}}, Version);
  if (!page) {
    MQ_ERRORF("Failed to create landing page: {}", page.error());
    return page.error();
  }
  auto landing = std::make_shared<LandingPageHandler>(std::move(*page));
  auto icon = std::make_shared<Favicon>();
  router->Handle("/", [landing](http::ResponseWriter& w, const http::Request& r) {
    landing->ServeHTTP(w, r);
  });
  router->Handle("/favicon.ico", [icon](http::ResponseWriter& w, const http::Request& r) {
    icon->ServeHTTP(w, r);
  });
  server = std::move(http_server);
  MQ_INFOF("Server is running on {}", address);
  return {};
}

}  // namespace marlquist::server
