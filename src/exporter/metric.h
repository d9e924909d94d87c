#pragma once
// A source of metric samples for the exporter's registry.

#include "platform/expo/sample_sink.h"

namespace marlquist::exporter {

// Anything that, when asked, sends its current samples into the sink. Collect is called on the
// gathering thread of each scrape and scrapes overlap, so implementations must allow concurrent
// calls. Sources declare no descriptors.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(platform::expo::SampleSink& sink) = 0;
};

}  // namespace marlquist::exporter
