#pragma once
// The standard process_* figures of the exporter itself, read from /proc/self on every scrape,
// under the names, types and help texts the Prometheus client libraries use. Holds no mutable
// state, so concurrent Collect calls are safe.

#include <cstdint>
#include <string_view>

#include "exporter/metric.h"
#include "metrics/base_metrics.h"
#include "platform/base/result.h"

namespace marlquist::metrics {

// The fields of /proc/<pid>/stat the figures need, in the kernel's units.
struct ProcStat {
  uint64_t UtimeTicks = 0;
  uint64_t StimeTicks = 0;
  uint64_t StartTicks = 0;  // since boot
  uint64_t VsizeBytes = 0;
  int64_t RssPages = 0;
};

// Parses the one line of /proc/<pid>/stat; the command name may hold spaces and parentheses.
platform::base::Result<ProcStat> ParseProcStat(std::string_view line);

class ProcessMetrics final : public exporter::Metric {
 public:
  ProcessMetrics();
  // Sends what could be read; a figure whose source cannot be read is left out.
  void Collect(platform::expo::SampleSink& sink) override;

 private:
  const baseMetrics cpu_;
  const baseMetrics open_fds_;
  const baseMetrics max_fds_;
  const baseMetrics vsize_;
  const baseMetrics max_vsize_;
  const baseMetrics rss_;
  const baseMetrics start_time_;
};

}  // namespace marlquist::metrics
