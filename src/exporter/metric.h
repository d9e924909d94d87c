#pragma once
// A source of metric samples for the exporter's registry.

#include <utility>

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

// A Metric made of anything with a thread-safe `Collect(SampleSink&) const`, such as the
// standard figures of platform/stdmetrics.
template <class T>
class MetricOf final : public Metric {
 public:
  template <class... Args>
  explicit MetricOf(Args&&... args) : source_(std::forward<Args>(args)...) {}
  void Collect(platform::expo::SampleSink& sink) override { source_.Collect(sink); }

 private:
  const T source_;
};

}  // namespace marlquist::exporter
