#pragma once
// The standard process_* figures of the exporter itself, read from /proc/self on every scrape,
// under the names, types and help texts the Prometheus client libraries use. Holds no mutable
// state, so concurrent Collect calls are safe.

#include <cstdint>
#include <string_view>

#include "platform/base/result.h"
#include "platform/expo/desc.h"
#include "platform/expo/sample_sink.h"

namespace marlquist::platform::stdmetrics {

// The fields of /proc/<pid>/stat the figures need, in the kernel's units.
struct ProcStat {
  uint64_t UtimeTicks = 0;
  uint64_t StimeTicks = 0;
  uint64_t StartTicks = 0;  // since boot
  uint64_t VsizeBytes = 0;
  int64_t RssPages = 0;
};

// Parses the one line of /proc/<pid>/stat; the command name may hold spaces and parentheses.
base::Result<ProcStat> ParseProcStat(std::string_view line);

class ProcessMetrics {
 public:
  ProcessMetrics();
  // Sends what could be read; a figure whose source cannot be read is left out.
  void Collect(expo::SampleSink& sink) const;

 private:
  const expo::Desc cpu_;
  const expo::Desc open_fds_;
  const expo::Desc max_fds_;
  const expo::Desc vsize_;
  const expo::Desc max_vsize_;
  const expo::Desc rss_;
  const expo::Desc start_time_;
};

}  // namespace marlquist::platform::stdmetrics
