/*
 * Status sends its shared descriptor's gauge with value 1 on every Collect. The helpers build one
 * from a name, help and label names, and register the exporter_status instance.
 */
#include "collector/status.h"

namespace marlquist::collector {

void Status::Collect(platform::expo::SampleSink& sink) {
  base_->collect(sink, 1);
}

std::shared_ptr<Status> NewStatus(std::string name, std::string help,
                                  std::vector<std::string> label_names) {
  return std::make_shared<Status>(std::make_shared<const baseMetrics>(
      std::move(name), std::move(help), std::move(label_names)));
}

void RegisterStatusMetric(exporter::Registry& reg) {
  reg.Register(NewStatus("exporter_status", "exporter status", {}));
}

}  // namespace marlquist::collector
