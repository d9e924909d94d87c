#pragma once
// marlquist_build_info: a constant 1 labelled with the version and the source revision the
// binary was built from. Holds no mutable state, so concurrent Collect calls are safe.

#include <string>

#include "exporter/metric.h"
#include "metrics/base_metrics.h"

namespace marlquist::metrics {

class BuildInfo final : public exporter::Metric {
 public:
  BuildInfo(std::string version, std::string revision);
  void Collect(platform::expo::SampleSink& sink) override;

 private:
  const baseMetrics info_;
  const std::string version_;
  const std::string revision_;
};

}  // namespace marlquist::metrics
