// Our protobuf writers against libprotobuf on random gathers: the input chooses up to four
// families (type, help, up to three labels) and their samples (label values, the value's bits);
// the delimited, text and compact-text bodies must be libprotobuf's, byte for byte.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/expo/encoder.h"
#include "platform/expo/registry.h"
#include "platform/expo/utf8.h"
#include "support/func_collector.h"
#include "support/wire_reference.h"

using namespace marlquist::platform::expo;
namespace ts = marlquist::testing_support;

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  // A string of the input's bytes; a length byte with its high bit set asks for a long one
  // (up to about 17 KB, so that lengths take three bytes of varint), repeating what is left.
  std::string String() {
    const uint8_t b = Byte();
    const size_t n = b & 0x80 ? static_cast<size_t>(b & 0x7f) * 137 : b % 24;
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(p_ < end_ ? p_[i % (end_ - p_)] : 'x');
    if (b & 0x80) {
      p_ += std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    } else {
      for (size_t i = 0; i < n; ++i) Byte();
    }
    return s;
  }
  double Double() {
    uint8_t bytes[8];
    for (uint8_t& b : bytes) b = Byte();
    double v;
    std::memcpy(&v, bytes, 8);
    return v;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

std::string Body(const Gathered& g, FormatKind kind) {
  std::string out;
  auto w = NewBodyWriter(Encoding::kIdentity, out);
  if (!Encode(g, kind, *w).ok()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  struct Values {
    ValueType type;
    std::vector<std::string> labels;
    double value;
  };
  std::deque<Desc> descs;
  std::vector<std::vector<Values>> samples;
  const ValueType types[] = {ValueType::kCounter, ValueType::kGauge, ValueType::kUntyped};
  const int families = 1 + in.Byte() % 4;
  for (int f = 0; f < families; ++f) {
    const ValueType type = types[in.Byte() % 3];
    const size_t label_count = in.Byte() % 4;
    std::vector<std::string> names;
    for (size_t i = 0; i < label_count; ++i)
      names.push_back(std::string(1, static_cast<char>('c' - i)));
    descs.emplace_back("family_" + std::to_string(f), in.String(), names);
    if (descs.back().error()) return 0;  // a help that is not UTF-8
    samples.emplace_back();
    const int count = 1 + in.Byte() % 8;
    for (int k = 0; k < count; ++k) {
      Values v{type, {}, 0};
      for (size_t i = 0; i < label_count; ++i) {
        v.labels.push_back(in.String());
        // The sink stops the program on such a value: a collector's fault, not an input.
        if (!IsValidUtf8(v.labels.back())) return 0;
      }
      v.value = in.Double();
      samples.back().push_back(std::move(v));
    }
  }

  Registry reg;
  if (!reg.Register(std::make_shared<ts::FuncCollector>([&](SampleSink& sink) {
            for (size_t f = 0; f < descs.size(); ++f) {
              for (const Values& v : samples[f]) {
                sink.Add(descs[f], v.type, v.value,
                         std::vector<std::string_view>(v.labels.begin(), v.labels.end()));
              }
            }
          }))
           .ok()) {
    return 0;
  }
  const Gathered g = reg.Gather();
  if (g.error()) return 0;  // duplicates, bad UTF-8: refused before any encoder sees them

  const auto want = ts::ReferenceFamilies(g);
  if (Body(g, FormatKind::kProtoDelimited) != ts::LibprotobufDelimited(want)) std::abort();
  if (Body(g, FormatKind::kProtoText) != ts::LibprotobufText(want, false)) std::abort();
  if (Body(g, FormatKind::kProtoCompactText) != ts::LibprotobufText(want, true)) std::abort();
  return 0;
}
