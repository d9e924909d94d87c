#pragma once
// The exporter's own figures about each fetch of the statistics page: whether it succeeded, how
// long it took, and the failed fetches since start by cause.
//
// Created once with the collector; Record may run on several gathering threads at once (the
// failure counts are atomic).

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "collector/base_metrics.h"
#include "platform/base/error.h"

namespace marlquist::collector {

class ScrapeFigures {
 public:
  ScrapeFigures();
  // For a probe target's collector: the failure counts carry the label target="<target>".
  explicit ScrapeFigures(std::string target);

  // Counts `failure` (nullptr after a success) and sends nginx_rtmp_up, the duration and the
  // failure counts of every cause, those never seen as 0.
  void Record(const platform::base::Error* failure, double seconds,
              platform::expo::SampleSink& sink);

 private:
  const baseMetrics up_;
  const baseMetrics duration_;
  const baseMetrics errors_;
  const std::string target_;  // empty: no target label
  // Indexed like kCauses in the source: request, status, body, decode.
  std::array<std::atomic<uint64_t>, 4> failures_{};
};

}  // namespace marlquist::collector
