#pragma once
// The sample sink a collector sends its samples into during one gather.
//
// A plain appender owned by one gather and used only on the gathering thread: Add copies the
// label values into a bump buffer and records the sample with a pointer to its descriptor, so
// in steady state (buffers reused from an earlier gather) a sample costs no heap allocation.
// Collectors receive it by reference and must not keep it beyond their Collect call.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expo/desc.h"

namespace marlquist::platform::expo {

// One recorded sample. Its `desc->label_count()` label values, in the descriptor's sorted label
// order, sit one after the other in the sink's label bytes from offset `labels`, each as a
// 4-byte length and its bytes, so that reading a sample's labels touches one place in memory.
// Samples sent one after another with the same label values share those bytes (the same
// `labels`): a collector sends each stream's figures together.
struct Sample {
  const Desc* desc;
  double value;
  uint32_t labels;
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
  // The i-th label value of `s`, in its descriptor's sorted label order.
  std::string_view label_value(const Sample& s, size_t i) const {
    const char* p = arena_.data() + s.labels;
    uint32_t size;
    for (;;) {
      std::memcpy(&size, p, sizeof size);
      p += sizeof size;
      if (i-- == 0) return std::string_view(p, size);
      p += size;
    }
  }
  // The label bytes of every sample together, with their 4-byte lengths, counting shared bytes
  // once per sample that carries them (for sizing answers).
  size_t label_bytes_total() const { return label_bytes_total_; }
  // Where the label bytes of `s` start (for prefetching).
  const char* label_bytes(const Sample& s) const { return arena_.data() + s.labels; }

  // Forgets every sample but keeps the buffers for the next gather.
  void Clear();
  // The bytes the buffers hold on to, for deciding whether to keep them.
  size_t retained_bytes() const { return samples_.capacity() * sizeof(Sample) + arena_.capacity(); }

 private:
  // Whether `values`, taken in `order`, are the label bytes the last new sample recorded.
  bool SameAsLast(std::span<const std::string_view> values,
                  const std::vector<uint32_t>& order) const;

  std::vector<Sample> samples_;
  std::string arena_;  // label bytes up to used_; the rest is room
  size_t used_ = 0;
  size_t label_bytes_total_ = 0;
  // The label bytes recorded last: where they start, how many values and bytes they hold.
  uint32_t last_labels_ = 0;
  size_t last_count_ = 0;
  size_t last_bytes_ = 0;
};

// The label value at `p` in a sample's label bytes; moves `p` to the next one. Encoders walk a
// sample's values in order with it, instead of seeking each from the start.
inline std::string_view NextLabelValue(const char*& p) {
  uint32_t size;
  std::memcpy(&size, p, sizeof size);
  const std::string_view v(p + sizeof size, size);
  p += sizeof size + size;
  return v;
}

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
