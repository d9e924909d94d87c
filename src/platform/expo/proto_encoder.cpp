#include <google/protobuf/text_format.h>

#include <cstring>

#include "platform/expo/encoder.h"
#include "proto/metrics.pb.h"

namespace marlquist::platform::expo {
namespace {

// Wire tags: (field number << 3) | wire type.
constexpr char kTagName = 0x0a;      // MetricFamily.name, LabelPair.name
constexpr char kTagHelp = 0x12;      // MetricFamily.help, LabelPair.value
constexpr char kTagType = 0x18;      // MetricFamily.type (varint)
constexpr char kTagMetric = 0x22;    // MetricFamily.metric
constexpr char kTagLabel = 0x0a;     // Metric.label
constexpr char kTagGauge = 0x12;     // Metric.gauge
constexpr char kTagCounter = 0x1a;   // Metric.counter
constexpr char kTagUntyped = 0x2a;   // Metric.untyped
constexpr char kTagValue = 0x09;     // Gauge/Counter/Untyped.value (fixed64)
constexpr size_t kValueMsgSize = 9;  // tag + 8 bytes

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

void AppendVarint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

size_t StringFieldSize(size_t len) {
  return 1 + VarintSize(len) + len;
}

void AppendStringField(std::string& out, char tag, std::string_view s) {
  out += tag;
  AppendVarint(out, s.size());
  out.append(s);
}

size_t LabelPairSize(std::string_view name, std::string_view value) {
  return StringFieldSize(name.size()) + StringFieldSize(value.size());
}

size_t MetricSize(const Gathered& g, const Sample& s) {
  size_t size = 1 + 1 + kValueMsgSize;
  const std::vector<std::string>& names = s.desc->sorted_labels();
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t lp = LabelPairSize(names[i], g.label_value(s, i));
    size += 1 + VarintSize(lp) + lp;
  }
  return size;
}

char ValueTag(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return kTagCounter;
    case ValueType::kGauge:
      return kTagGauge;
    case ValueType::kUntyped:
      break;
  }
  return kTagUntyped;
}

}  // namespace

void AppendDelimitedFamily(const Gathered& g, const Family& f, std::string& out) {
  AppendDelimitedHeader(g, f, out);
  AppendDelimitedSamples(g, f.samples, out);
}

void AppendDelimitedHeader(const Gathered& g, const Family& f, std::string& out) {
  size_t size = StringFieldSize(f.name.size()) + StringFieldSize(f.help.size()) + 1 +
                VarintSize(static_cast<uint64_t>(f.type));
  for (uint32_t index : f.samples) {
    const size_t m = MetricSize(g, g.sample(index));
    size += 1 + VarintSize(m) + m;
  }
  AppendVarint(out, size);
  AppendStringField(out, kTagName, f.name);
  AppendStringField(out, kTagHelp, f.help);
  out += kTagType;
  AppendVarint(out, static_cast<uint64_t>(f.type));
}

void AppendDelimitedSamples(const Gathered& g, std::span<const uint32_t> samples,
                            std::string& out) {
  for (uint32_t index : samples) {
    const Sample& s = g.sample(index);
    out += kTagMetric;
    AppendVarint(out, MetricSize(g, s));
    const std::vector<std::string>& names = s.desc->sorted_labels();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string_view value = g.label_value(s, i);
      out += kTagLabel;
      AppendVarint(out, LabelPairSize(names[i], value));
      AppendStringField(out, kTagName, names[i]);
      AppendStringField(out, kTagHelp, value);
    }
    out += ValueTag(s.type);
    out += static_cast<char>(kValueMsgSize);
    out += kTagValue;
    char bytes[8];
    std::memcpy(bytes, &s.value, 8);  // little-endian hosts only, like the wire format
    out.append(bytes, 8);
  }
}

void AppendProtoTextFamily(const Gathered& g, const Family& f, bool one_line, std::string& out) {
  std::string wire;
  AppendDelimitedFamily(g, f, wire);
  io::prometheus::client::MetricFamily msg;
  // Skip the length prefix: the rest is exactly one message.
  size_t prefix = 0;
  while (static_cast<unsigned char>(wire[prefix]) & 0x80) ++prefix;
  msg.ParseFromArray(wire.data() + prefix + 1, static_cast<int>(wire.size() - prefix - 1));
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(one_line);
  std::string text;
  printer.PrintToString(msg, &text);
  if (one_line && !text.empty() && text.back() == ' ') text.pop_back();
  out += text;
  out += '\n';
}

}  // namespace marlquist::platform::expo
