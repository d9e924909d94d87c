#pragma once
// The sample sink a collector sends its samples into during one gather.
//
// A plain appender owned by one gather and used only on the gathering thread: Add copies the
// label values into a bump buffer and records the sample with a pointer to its descriptor, so
// in steady state (buffers reused from an earlier gather) a sample costs no heap allocation.
// Collectors receive it by reference and must not keep it beyond their Collect call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expo/desc.h"

namespace marlquist::platform::expo {

// One recorded sample. Its label values are `desc->label_count()` entries of the sink's label
// table starting at `first_label`, in the descriptor's sorted label order.
struct Sample {
  const Desc* desc;
  double value;
  uint32_t first_label;
  ValueType type;
};

class SampleSink {
 public:
  SampleSink() = default;
  SampleSink(const SampleSink&) = delete;
  SampleSink& operator=(const SampleSink&) = delete;

  // Records a constant sample of `desc` with `value` and one label value per variable label, in
  // the descriptor's order. A sample that cannot be built (invalid descriptor, wrong number of
  // label values, a value that is not valid UTF-8) is a programming fault: the process aborts
  // with a message saying why.
  void Add(const Desc& desc, ValueType type, double value,
           std::span<const std::string_view> label_values);
  void AddGauge(const Desc& desc, double value, std::span<const std::string_view> label_values) {
    Add(desc, ValueType::kGauge, value, label_values);
  }

  // Read side, for the gather.
  const std::vector<Sample>& samples() const { return samples_; }
  std::string_view label_value(uint32_t index) const {
    const LabelRef& ref = labels_[index];
    return std::string_view(arena_.data() + ref.offset, ref.size);
  }

  // Forgets every sample but keeps the buffers for the next gather.
  void Clear();

 private:
  struct LabelRef {
    uint32_t offset;
    uint32_t size;
  };
  std::vector<Sample> samples_;
  std::vector<LabelRef> labels_;
  std::string arena_;
};

// Receives the descriptors a collector declares at registration.
class DescSink {
 public:
  void Add(const Desc& desc) { descs_.push_back(&desc); }
  const std::vector<const Desc*>& descs() const { return descs_; }

 private:
  std::vector<const Desc*> descs_;
};

// Anything that yields samples on request. Collect may run on several gathering threads at
// once, so implementations must allow concurrent calls.
class Collector {
 public:
  virtual ~Collector() = default;
  // Declares the descriptors; a collector that declares none is accepted unchecked.
  virtual void Describe(DescSink& sink) = 0;
  virtual void Collect(SampleSink& sink) = 0;
};

}  // namespace marlquist::platform::expo
