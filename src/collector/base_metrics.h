#pragma once
// What every metric source shares: a descriptor and the operations that send a gauge or a
// counter sample of it. Immutable after construction; any thread may call collect.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expo/desc.h"
#include "platform/expo/sample_sink.h"

namespace marlquist::collector {

class baseMetrics {
 public:
  baseMetrics(std::string name, std::string help, std::vector<std::string> labels);

  // Sends a constant gauge sample with `value` and one label value per label name, in order.
  // A sample that cannot be built aborts the process (a programming fault).
  void collect(platform::expo::SampleSink& sink, double value,
               std::span<const std::string_view> label_values) const {
    sink.AddGauge(desc_, value, label_values);
  }
  template <typename... Values>
  void collect(platform::expo::SampleSink& sink, double value, const Values&... values) const {
    const std::array<std::string_view, sizeof...(Values)> views{std::string_view(values)...};
    sink.AddGauge(desc_, value, views);
  }

  // The same for a counter sample.
  template <typename... Values>
  void collectCounter(platform::expo::SampleSink& sink, double value,
                      const Values&... values) const {
    const std::array<std::string_view, sizeof...(Values)> views{std::string_view(values)...};
    sink.Add(desc_, platform::expo::ValueType::kCounter, value, views);
  }

  const std::vector<std::string>& labels() const { return labels_; }
  const platform::expo::Desc& desc() const { return desc_; }

 private:
  std::vector<std::string> labels_;
  platform::expo::Desc desc_;
};

}  // namespace marlquist::collector
