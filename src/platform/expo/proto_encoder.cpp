/*
 * Encodes metric families as length-delimited protocol-buffer MetricFamily messages.
 * AppendDelimitedHeader writes the varint length of the whole message, which counts every metric
 * of f.samples, then the name, help and type fields. AppendDelimitedSamples must then write those
 * same samples, each as a metric field, for the bytes to match that prefix. Every length is worked
 * out before its bytes are written, since fields are prefixed by their sizes.
 */
#include <cstring>

#include "platform/expo/encoder.h"
#include "platform/expo/out_buffer.h"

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

// Bytes of v as a base-128 varint, seven bits a byte: 127 takes 1, 300 takes 2, a full 64-bit
// value 10.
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

// Same encoding as AppendVarint, written at p with no bounds check, so the caller must have room
// for up to 10 bytes; 300 comes out as 0xac 0x02.
char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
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
  // The value field: its tag, a one-byte length and the nine-byte value message, so a sample with
  // no labels is 11 bytes.
  size_t size = 1 + 1 + kValueMsgSize;
  const std::vector<std::string>& names = s.desc->sorted_labels();
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t lp = LabelPairSize(names[i], g.label_value(s, i));
    // Each label pair is a Metric.label field: tag, the pair's length, then the pair.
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
  // Untyped also covers any value outside the listed cases.
  return kTagUntyped;
}

// The label-name fields of one descriptor's label pairs (tag, length, name), made once per run
// of samples of that descriptor.
struct NameFields {
  const Desc* desc = nullptr;
  std::vector<std::string> fields;

  void For(const Desc* d) {
    if (desc == d) return;
    desc = d;
    fields.clear();
    for (const std::string& name : d->sorted_labels()) {
      std::string f;
      AppendStringField(f, kTagName, name);
      fields.push_back(std::move(f));
    }
  }
};

// Samples with more labels than this are written piece by piece.
constexpr size_t kMaxFastLabels = 8;

void AppendDelimitedSlow(const Gathered& g, const Sample& s, std::string& out, size_t used) {
  // Drops the spare room MakeRoom left past used, so the appends continue from the text's real
  // end.
  out.resize(used);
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
  std::memcpy(bytes, &s.value, 8);
  out.append(bytes, 8);
}

}  // namespace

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
  thread_local NameFields names;
  // The cache holds only within one call; an entry from an earlier call on this thread is never
  // reused.
  names.desc = nullptr;
  size_t used = out.size();
  for (uint32_t index : samples) {
    const Sample& s = g.sample(index);
    names.For(s.desc);
    const size_t n = names.fields.size();
    // Sizes first: each label pair and the whole metric are preceded by their lengths.
    std::string_view values[kMaxFastLabels];
    size_t pairs[kMaxFastLabels];
    if (n > kMaxFastLabels) {
      AppendDelimitedSlow(g, s, out, used);
      // The slow path appended at the string's end, so used follows it.
      used = out.size();
      continue;
    }
    size_t metric = 1 + 1 + kValueMsgSize;
    for (size_t i = 0; i < n; ++i) {
      values[i] = g.label_value(s, i);
      // The cached name field already holds its tag and length, so only the value field is sized
      // here.
      pairs[i] = names.fields[i].size() + StringFieldSize(values[i].size());
      metric += 1 + VarintSize(pairs[i]) + pairs[i];
    }
    // One tag byte, at most 10 varint bytes for the length, and the metric itself.
    char* p = MakeRoom(out, used, 1 + 10 + metric);
    *p++ = kTagMetric;
    p = PutVarint(p, metric);
    for (size_t i = 0; i < n; ++i) {
      *p++ = kTagLabel;
      p = PutVarint(p, pairs[i]);
      p = CopyShort(p, names.fields[i].data(), names.fields[i].size());
      *p++ = kTagHelp;
      p = PutVarint(p, values[i].size());
      p = CopyShort(p, values[i].data(), values[i].size());
    }
    *p++ = ValueTag(s.type);
    *p++ = static_cast<char>(kValueMsgSize);
    *p++ = kTagValue;
    std::memcpy(p, &s.value, 8);  // little-endian hosts only, like the wire format
    p += 8;
    // MakeRoom may have resized out, so the written end is taken from the current data pointer.
    used = static_cast<size_t>(p - out.data());
  }
  // Trims the room left after the last sample.
  out.resize(used);
}

}  // namespace marlquist::platform::expo
