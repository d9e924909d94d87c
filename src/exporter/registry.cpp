/*
 * Keeps metric sources in a vector under a shared mutex, and hands the one process-wide instance
 * to the metrics library as a single collector.
 */
#include "exporter/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace marlquist::exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

// Loops over a copy from GetMetrics, so the lock is already released while sources run; a source
// registered during this loop is first asked on the next scrape.
void Registry::Collect(platform::expo::SampleSink& sink) {
  for (const std::shared_ptr<Metric>& metric : GetMetrics()) metric->Collect(sink);
}

void Registry::Describe(platform::expo::DescSink& /*sink*/) {}

std::shared_ptr<Registry> GlobalRegistry() {
  // Built on the first call; every call returns the same instance.
  static const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  return registry;
}

void RegisterPrometheus(platform::expo::Registry& reg) {
  const platform::base::Status st = reg.Register(GlobalRegistry());
  if (!st.ok()) {
    std::fprintf(stderr, "fatal: %s\n", st.error().message().c_str());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace marlquist::exporter
