#pragma once
// The exporter's own registry of metric sources, kept in registration order and handed to the
// metrics library as one undeclared collector. The list is guarded by a reader-writer lock that
// is held only while the list is changed or copied, never while a source runs, so any thread may
// register or collect at any time.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "exporter/metric.h"
#include "platform/expo/registry.h"

namespace marlquist::exporter {

class Registry final : public platform::expo::Collector {
 public:
  // Appends a source; no duplicate check, a source registered twice is asked twice.
  void Register(std::shared_ptr<Metric> metric);
  // The sources at this moment; later registrations do not change the returned list.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  // Asks every source in order with the same sink, on the calling thread.
  void Collect(platform::expo::SampleSink& sink) override;
  // Declares nothing, which makes the registry an undeclared collector.
  void Describe(platform::expo::DescSink& sink) override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;
};

// The process-wide registry, created empty on first use.
std::shared_ptr<Registry> GlobalRegistry();

// Registers the process-wide registry with `reg` as one collector; a refusal aborts the process.
void RegisterPrometheus(platform::expo::Registry& reg);

}  // namespace marlquist::exporter
