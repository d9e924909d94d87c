#pragma once
// The order of samples within a family: by label values (in label-name order), value by value,
// fewer labels first when the counts differ; then by label names and arrival so that the order
// is total and repeatable. Used by the gather on its own thread.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/expo/sample_sink.h"

namespace marlquist::platform::expo {

// <0, 0 or >0 as a's labels sort before, equal to or after b's (names and values; not arrival).
int CompareSampleLabels(const SampleSink& sink, const Sample& a, const Sample& b);

// One sample's sort key: the first 16 bytes of up to three label values, as big-endian
// numbers, with their lengths, so that most comparisons need no look at the values themselves.
struct SortKey {
  static constexpr size_t kMaxLabels = 3;
  static constexpr size_t kPrefix = 16;
  uint64_t prefix[kMaxLabels][2];
  uint32_t size[kMaxLabels];
  uint32_t index;
};

// Sorts the sample indices (arrival order is the last key), then keeps only the first of each
// run of samples with equal labels: the others are appended to `duplicates` in sorted order.
// Returns how many indices were kept at the front. `scratch` is reused between calls.
size_t SortSamples(const SampleSink& sink, std::span<uint32_t> indices,
                   std::vector<SortKey>& scratch, std::vector<uint32_t>& duplicates);

}  // namespace marlquist::platform::expo
