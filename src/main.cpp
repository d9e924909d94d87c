// Process entry: registers every module's flags in their fixed order, builds the metric
// registry with the statistics collector and the status metric, then runs the server.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "collector/nginx_rtmp_collector.h"
#include "collector/stat_url_flag.h"
#include "collector/status.h"
#include "config/flags.h"
#include "exporter/flags.h"
#include "exporter/registry.h"
#include "platform/base/memory_policy.h"
#include "platform/flags/command_line.h"
#include "platform/stdmetrics/build_info.h"
#include "platform/stdmetrics/process_metrics.h"
#include "server/flags.h"
#include "server/server.h"

namespace {

// Every open connection holds a descriptor, and the usual soft limit of 1024 would stop all
// service at about a thousand idle ones. Like Go's runtime, take the hard limit at start.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace marlquist;
  RaiseOpenFileLimit();
  platform::base::memory::ApplyAllocatorPolicy();
  platform::flags::Init(argc, argv, "Prometheus exporter for NGINX-RTMP statistics");
  config::RegisterFlags();
  exporter::RegisterFlags();
  collector::RegisterStatUrlFlag();
  server::RegisterFlags();

  std::shared_ptr<exporter::Registry> registry = exporter::GlobalRegistry();
  // The collector is built with the statistics URL, so the command line is read first (help and
  // refused command lines end the process here); SetUp reads it again to the same values.
  platform::flags::Parse();
  std::shared_ptr<collector::NginxRtmpCollector> collector =
      collector::NewNginxRtmpCollector(collector::StatUrlFlag());
  registry->Register(collector);
  collector::RegisterStatusMetric(*registry);

  // MQ_VERSION is the CMake project version, the one place it is written; MQ_REVISION is read
  // at configure time. The opt-in figures are known once the configuration file has been read.
  auto st = server::Run(
      "marlquist", MQ_VERSION,
      [&](const config::Settings& settings) {
        collector->Enable(
            {settings.ExporterMetrics, settings.StreamDetails, settings.NginxWorkers});
        if (settings.ExporterMetrics) {
          registry->Register(std::make_shared<exporter::MetricOf<platform::stdmetrics::BuildInfo>>(
              MQ_VERSION, MQ_REVISION));
          registry->Register(
              std::make_shared<exporter::MetricOf<platform::stdmetrics::ProcessMetrics>>());
        }
      },
      [collector] { return collector->Ready(); });
  std::fflush(stdout);
  if (!st) {
    const std::string line = st.error().message() + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  // Leave at once: a connection thread may still be inside a fetch.
  std::fflush(nullptr);
  _exit(st ? 0 : 1);
}
