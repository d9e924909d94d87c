#pragma once
// The order of samples within a family: by label values (in label-name order), value by value,
// fewer labels first when the counts differ; then by label names and arrival so that the order
// is total and repeatable. Used by the gather on its own thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expo/sample_sink.h"

namespace marlquist::platform::expo {

// <0, 0 or >0 as a's labels sort before, equal to or after b's (names and values; not arrival).
int CompareSampleLabels(const SampleSink& sink, const Sample& a, const Sample& b);

// Working buffers of SortSamples, kept between gathers so that a steady-state sort allocates
// nothing. Owned by one gather at a time.
struct SortScratch {
  struct Entry {
    uint64_t key;  // a sample's label ranks as one mixed-radix number, or a value's first bytes
    uint32_t index;
  };
  std::vector<uint32_t> slots;           // hash table of distinct values: id + 1, 0 when free
  std::vector<std::string_view> values;  // distinct values of one label, by id
  std::vector<uint64_t> hashes;          // their hashes, by id
  std::vector<Entry> by_value;           // ids by their first eight bytes, sorted to rank them
  std::vector<uint32_t> ids;             // per sample: the id of its value
  std::vector<uint32_t> rank;            // id -> position in by_value
  std::vector<Entry> entries, spare;
  std::vector<uint32_t> counts;
  // The last family sorted by ranks, for the next one whose samples carry the same label names
  // and values in the same arrival order (one collector's per-stream families do): its samples
  // in arrival order, and the arrival positions of the kept ones and of the duplicates, sorted.
  // Valid for one filling of the sink: clear last_names before sorting samples of another.
  const std::vector<std::string>* last_names = nullptr;
  std::vector<uint32_t> last_samples, last_kept, last_duplicates;
};

// Sorts the sample indices (arrival order is the last key), then keeps only the first of each
// run of samples with equal labels: the others are appended to `duplicates` in sorted order.
// Returns how many indices were kept at the front.
size_t SortSamples(const SampleSink& sink, std::span<uint32_t> indices, SortScratch& scratch,
                   std::vector<uint32_t>& duplicates);

}  // namespace marlquist::platform::expo
