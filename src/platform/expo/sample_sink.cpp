#include "platform/expo/sample_sink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/expo/utf8.h"

namespace marlquist::platform::expo {
namespace {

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
  const auto first = static_cast<uint32_t>(arena_.size());
  const std::vector<uint32_t>& order = desc.sorted_to_variable();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view v = label_values[order[i]];
    if (!IsValidUtf8(v)) {
      Refuse(desc, "label value for " + desc.variable_labels()[order[i]] + " is not valid UTF-8");
    }
    const auto size = static_cast<uint32_t>(v.size());
    arena_.append(reinterpret_cast<const char*>(&size), sizeof size);
    arena_.append(v);
  }
  samples_.push_back(Sample{&desc, value, first, type});
}

void SampleSink::Clear() {
  samples_.clear();
  arena_.clear();
}

}  // namespace marlquist::platform::expo
