#include "server/server.h"

#include <chrono>
#include <thread>

#include "config/flags.h"
#include "exporter/flags.h"
#include "exporter/unpack.h"
#include "logger/logger.h"
#include "platform/flags/command_line.h"
#include "server/load_config.h"
#include "server/setup_log.h"
#include "util/signals.h"

namespace marlquist::server {

using platform::base::Status;

Server::Server(std::string name, std::string version, exporter::Config config,
               std::shared_ptr<platform::expo::Registry> registry)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(std::move(config)),
      promReg(std::move(registry)) {}

void Server::PrintVersion() {
  MQ_INFOF("{} version: {}\n", Name, Version);
}

Status Server::SetUp() {
  platform::flags::Parse();
  if (auto st = loadConfig(); !st) return st;
  if (auto st = setupLog(); !st) {
    MQ_ERRORF("SetUp error: {}", st.error());
    return st;
  }
  if (auto st = setupHttpServer(); !st) {
    MQ_ERRORF("SetUp error: {}", st.error());
    return st;
  }
  if (auto st = exporter::Unpack(exporter::ConfigPathFlag(), ExporterConfig); !st) {
    MQ_ERRORF("Failed to unpack config: {}", st.error());
    MQ_INFOF("Use default config");
  }
  MQ_INFOF("Using command-line parameters to override configuration parameters");
  // The flag checks warn in the log file and may reset an invalid scrape_uri before it is copied.
  config::CheckFlags();
  ExporterConfig.ScrapeUri = config::ScrapeUriFlag();
  if (OnSettings) OnSettings(ExporterConfig);
  if (Probe) Probe->Enable({ExporterConfig.ExporterMetrics, ExporterConfig.StreamDetails});
  return {};
}

Status Server::loadConfig() {
  if (auto st = LoadConfig(exporter::ConfigPathFlag(), CommonConfig); !st) return st;
  auto routes = LoadRouteKeys(exporter::ConfigPathFlag());
  if (!routes.ok()) return routes.error();
  Routes = std::move(*routes);
  return {};
}

Status Server::setupLog() {
  return SetupLog(CommonConfig.Logging);
}

Status Server::Run() {
  // Handlers are in place before the port opens, so a signal sent as soon as it accepts is never
  // met by the default action, however late the watcher thread is scheduled. It ends after the
  // first signal; the entry point wakes it at exit.
  util::SubscribeSignals();
  std::thread([this] { util::HandleSignals([this] { Exit(); }); }).detach();
  // Log alerts match these two set-up lines, misspellings and double space included: keep them.
  MQ_INFOF("{} sucessfully setup. SetUp running.", Name);
  MQ_INFOF("Runing  {}", Name);
  platform::base::Error err = server->ListenAndServe();
  if (err.Is(platform::http::kErrServerClosed)) return {};
  MQ_ERRORF("ListenAndServe Error: {}\n", err);
  return err;
}

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal.Set(); });
}

void Server::Stop() {
  MQ_INFOF("Stopping Server");
  logger::LogOutput("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  Status st = server ? server->Shutdown(deadline) : Status();
  if (!st) {
    if (std::chrono::steady_clock::now() >= deadline ||
        st.error().Is(platform::http::kErrDeadlineExceeded)) {
      MQ_WARNF("Server shutdown timed out");
    } else {
      MQ_ERRORF("Server Shutdown Error: {}", st.error());
    }
  } else {
    MQ_INFOF("Server gracefully stopped");
  }
}

Status Run(std::string name, std::string version, Server::SettingsHook on_settings,
           Server::ReadyCheck ready) {
  logger::InitDefaultLog();
  auto registry = std::make_shared<platform::expo::Registry>();
  // Never destroyed: at exit a connection thread may still be inside a fetch and reach it.
  Server& s =
      *new Server(std::move(name), std::move(version), exporter::Defaults(), std::move(registry));
  s.OnSettings = std::move(on_settings);
  s.Ready = std::move(ready);
  s.PrintVersion();
  if (auto st = s.SetUp(); !st) {
    MQ_ERRORF("SetUp error: {}", st.error());
    return st;
  }
  std::thread run([&s] {
    if (auto st = s.Run(); !st) {
      MQ_ERRORF("Run error: {}", st.error());
      s.Error = st.error();
    }
    s.Exit();
  });
  s.ExitSignal.Wait();
  s.Stop();
  // After a shutdown listen-and-serve has returned, so the run thread is at its end.
  run.join();
  util::StopSignalWatcher();
  MQ_INFOF("Exit exporter server completed");
  if (s.Error) return *s.Error;
  return {};
}

}  // namespace marlquist::server
