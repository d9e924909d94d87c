#pragma once
// The status metric: a constant gauge of value 1 on every scrape. Holds no mutable state, so
// concurrent Collect calls are safe.

#include <memory>
#include <string>
#include <vector>

#include "collector/base_metrics.h"
#include "exporter/metric.h"
#include "exporter/registry.h"

namespace marlquist::collector {

class Status final : public exporter::Metric {
 public:
  explicit Status(std::shared_ptr<const baseMetrics> base) : base_(std::move(base)) {}
  void Collect(platform::expo::SampleSink& sink) override;

 private:
  std::shared_ptr<const baseMetrics> base_;
};

std::shared_ptr<Status> NewStatus(std::string name, std::string help,
                                  std::vector<std::string> label_names);

// Creates the process's status metric ("exporter_status") and registers it with `reg`. Called
// once at start-up, after the statistics collector has registered.
void RegisterStatusMetric(exporter::Registry& reg);

}  // namespace marlquist::collector
