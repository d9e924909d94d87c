#pragma once
// The process's central object: configuration, the metrics registry, the middleware chain of the
// metrics endpoint, the HTTP server and the exit signal. Owned by the entry point for the whole
// life of the process. SetUp, Stop and Use run on the main thread; Run on the background run
// thread; Exit on any thread; ServeHTTP on connection threads, reading only what set-up wrote.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "exporter/config.h"
#include "platform/base/result.h"
#include "platform/expo/registry.h"
#include "platform/http/http.h"
#include "server/exit_signal.h"
#include "server/probe_endpoint.h"
#include "server/request.h"
#include "server/route_keys.h"

namespace marlquist::server {

class Server {
 public:
  // Told the decoded settings during SetUp, before anything is served.
  using SettingsHook = std::function<void(const config::Settings&)>;
  // Whether the main statistics page answered at its last fetch; /-/ready asks it.
  using ReadyCheck = std::function<platform::base::Status()>;

  Server(std::string name, std::string version, exporter::Config config,
         std::shared_ptr<platform::expo::Registry> registry);

  platform::base::Status SetUp();
  // Listens and serves until Stop; returns the listening error, or none after a shutdown.
  platform::base::Status Run();
  // Sets ExitSignal the first time it is called; later calls do nothing.
  void Exit();
  // Shuts the HTTP server down under a one-second deadline.
  void Stop();
  void PrintVersion();
  // The handler of the metrics path: the middleware chain, then the exposition.
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r);
  // Appends middleware steps; set-up only.
  void Use(std::initializer_list<HandlerFunc> steps);

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<platform::expo::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  server::ExitSignal ExitSignal;
  std::optional<platform::base::Error> Error;
  std::once_flag callback;
  config::Settings ExporterConfig;
  std::unique_ptr<platform::http::Server> server;
  SettingsHook OnSettings;
  ReadyCheck Ready;
  // The keys of the optional routes (/probe, /-/healthy, /-/ready), read with the config.
  RouteKeys Routes;
  std::shared_ptr<ProbeEndpoint> Probe;

 private:
  // Runs the middleware chain; false when a step refused the request (its answer is written).
  bool RunSteps(platform::http::ResponseWriter& w, const platform::http::Request& r);
  // Registers the routes the configuration asks for; a clash with the metrics path refuses.
  platform::base::Status addOptionalRoutes(platform::http::Router& router);
  platform::base::Status loadConfig();
  platform::base::Status setupLog();
  platform::base::Status setupHttpServer();
};

// The entry point: creates the Server, sets it up, runs it until a signal or a listening
// failure, stops it. Returns the error that ended the run, or none. `on_settings`, when given,
// is told the settings of the configuration file during set-up; `ready` answers /-/ready.
platform::base::Status Run(std::string name, std::string version,
                           Server::SettingsHook on_settings = {}, Server::ReadyCheck ready = {});

}  // namespace marlquist::server
