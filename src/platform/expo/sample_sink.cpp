/*
 * Records the samples of one gather. Add validates each sample and stores its label values in the
 * arena as 4-byte lengths followed by bytes, in the descriptor's sorted order. When the values
 * repeat, it points the new sample at the previous sample's bytes instead. Clear empties the sink
 * between gathers, and the buffers keep their capacity.
 */
#include "platform/expo/sample_sink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/expo/out_buffer.h"
#include "platform/expo/utf8.h"

namespace marlquist::platform::expo {
namespace {

// Prints the reason with the metric's full name and flushes stderr so the message survives abort.
// It never returns, so Add needs no path after a refusal.
[[noreturn]] void Refuse(const Desc& desc, const std::string& why) {
  std::fprintf(stderr, "fatal: cannot build a sample of metric %s: %s\n", desc.fq_name().c_str(),
               why.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void SampleSink::Add(const Desc& desc, ValueType type, double value,
                     std::span<const std::string_view> label_values) {
  if (desc.error()) Refuse(desc, desc.error()->message());
  const size_t n = desc.label_count();
  if (label_values.size() != n) {
    Refuse(desc, "inconsistent label cardinality: expected " + std::to_string(n) +
                     " label values but got " + std::to_string(label_values.size()));
  }
  const std::vector<uint32_t>& order = desc.sorted_to_variable();
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view v = label_values[i];
    if (!IsValidUtf8(v)) {
      Refuse(desc, "label value for " + desc.variable_labels()[i] + " is not valid UTF-8");
    }
    bytes += sizeof(uint32_t) + v.size();
  }
  // The sizes rule out most differences before any byte is compared.
  label_bytes_total_ += bytes;
  // The count and total size rule out most mismatches cheaply, and only then are bytes compared,
  // in the stored sorted order. The n > 0 test keeps label-free samples off this path.
  if (bytes == last_bytes_ && n == last_count_ && n > 0 && SameAsLast(label_values, order)) {
    samples_.push_back(Sample{&desc, value, last_labels_, type});
    return;
  }
  const auto first = static_cast<uint32_t>(used_);
  char* p = MakeRoom(arena_, used_, bytes);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view v = label_values[order[i]];
    const auto size = static_cast<uint32_t>(v.size());
    std::memcpy(p, &size, sizeof size);
    p = CopyShort(p + sizeof size, v.data(), v.size());
  }
  used_ += bytes;
  last_labels_ = first;
  last_count_ = n;
  last_bytes_ = bytes;
  samples_.push_back(Sample{&desc, value, first, type});
}

bool SampleSink::SameAsLast(std::span<const std::string_view> values,
                            const std::vector<uint32_t>& order) const {
  const char* p = arena_.data() + last_labels_;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!SameBytes(NextLabelValue(p), values[order[i]])) return false;
  }
  return true;
}

void SampleSink::Clear() {
  samples_.clear();
  used_ = 0;
  label_bytes_total_ = 0;
  // Resetting last_count_ is enough: with it at 0, the n > 0 test in Add stops any sample from
  // reusing bytes of the last gather.
  last_count_ = 0;
}

}  // namespace marlquist::platform::expo
