#pragma once
// The outcome of one gather: the families that received at least one accepted sample, sorted
// by name, each with its samples sorted by label values, and the error built from every
// rejected sample. Owns the sample buffers the families point into; used by one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/expo/sample_sink.h"

namespace marlquist::platform::expo {

struct Family {
  std::string_view name;
  std::string_view help;
  ValueType type;
  // Indices for Gathered::sample(), in sorted order.
  std::span<const uint32_t> samples;
};

class Gathered {
 public:
  Gathered();
  Gathered(Gathered&&) noexcept;
  Gathered& operator=(Gathered&&) noexcept;
  ~Gathered();

  // The sink collectors send into; fill it, then call Finish once.
  SampleSink& sink();
  // Runs the checks in arrival order, drops rejected samples and sorts.
  void Finish();

  const std::vector<Family>& families() const { return families_; }
  // A sample of a family, by an index from Family::samples.
  const Sample& sample(uint32_t index) const { return sorted_[index]; }
  // The i-th label value of `s`, in its descriptor's sorted label order.
  std::string_view label_value(const Sample& s, size_t i) const { return sink_->label_value(s, i); }
  // The label bytes of all samples, with 4 bytes of length each (for sizing answers).
  size_t label_bytes_total() const { return sink_->label_bytes_total(); }
  // Where the label bytes of `s` start: its label values in order, each as a 4-byte length and
  // its bytes (see NextLabelValue).
  const char* label_bytes(const Sample& s) const { return sink_->label_bytes(s); }
  // Hints the processor to fetch the labels of `s`, which an encoder will read soon.
  void Prefetch(const Sample& s) const { __builtin_prefetch(sink_->label_bytes(s)); }
  // None when every sample was accepted; the one error; or "N error(s) occurred:" with a
  // "\n* " line per error in the order they arose.
  const std::optional<base::Error>& error() const { return error_; }

  // Working buffers, pooled between gathers so that steady-state gathers allocate nothing per
  // sample. Opaque outside gathered.cpp.
  struct Buffers;

 private:
  std::unique_ptr<Buffers> buf_;
  const SampleSink* sink_ = nullptr;
  const Sample* sorted_ = nullptr;
  std::vector<Family> families_;
  std::optional<base::Error> error_;
};

}  // namespace marlquist::platform::expo
