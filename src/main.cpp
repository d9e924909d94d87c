// Process entry: registers every module's flags in their fixed order, builds the metric
// registry with the statistics collector and the status metric, then runs the server.

#include <malloc.h>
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
  // A big scrape's buffers (megabytes each) are mapped and handed back when it ends; with
  // glibc's moving threshold they would stay in per-thread heaps, and the process would keep
  // the combined peak of every set of concurrent scrapes.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Fixing that threshold also fixes the trim threshold at 128 KiB, and a scrape's smaller
  // allocations then give the top of their heap back to the kernel and fault it in again on
  // every scrape. A burst of scrapes still trims every heap when it ends.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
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
  auto st = server::Run("marlquist", MQ_VERSION, [&](const config::Settings& settings) {
    collector->Enable({settings.ExporterMetrics, settings.StreamDetails});
    if (settings.ExporterMetrics) {
      registry->Register(std::make_shared<exporter::MetricOf<platform::stdmetrics::BuildInfo>>(
          MQ_VERSION, MQ_REVISION));
      registry->Register(
          std::make_shared<exporter::MetricOf<platform::stdmetrics::ProcessMetrics>>());
    }
  });
  std::fflush(stdout);
  if (!st) {
    const std::string line = st.error().message() + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  // Leave at once: a connection thread may still be inside a fetch.
  std::fflush(nullptr);
  _exit(st ? 0 : 1);
}
