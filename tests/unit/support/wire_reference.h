#pragma once
// Test support: what libprotobuf makes of a gather, the reference our own protobuf writers are
// held to byte for byte.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <string>
#include <vector>

#include "platform/expo/gathered.h"
#include "proto/metrics.pb.h"

namespace marlquist::testing_support {

namespace pb = io::prometheus::client;

// What the gather means, built independently with the generated classes.
inline std::vector<pb::MetricFamily> ReferenceFamilies(const platform::expo::Gathered& g) {
  std::vector<pb::MetricFamily> out;
  for (const platform::expo::Family& f : g.families()) {
    pb::MetricFamily mf;
    mf.set_name(std::string(f.name));
    mf.set_help(std::string(f.help));
    mf.set_type(static_cast<pb::MetricType>(f.type));
    for (uint32_t i : f.samples) {
      const platform::expo::Sample& s = g.sample(i);
      pb::Metric* m = mf.add_metric();
      for (size_t k = 0; k < s.desc->label_count(); ++k) {
        pb::LabelPair* lp = m->add_label();
        lp->set_name(s.desc->sorted_labels()[k]);
        lp->set_value(std::string(g.label_value(s, k)));
      }
      switch (s.type) {
        case platform::expo::ValueType::kCounter:
          m->mutable_counter()->set_value(s.value);
          break;
        case platform::expo::ValueType::kGauge:
          m->mutable_gauge()->set_value(s.value);
          break;
        case platform::expo::ValueType::kUntyped:
          m->mutable_untyped()->set_value(s.value);
          break;
      }
    }
    out.push_back(std::move(mf));
  }
  return out;
}

// The delimited form as libprotobuf writes it: each message behind its varint length.
inline std::string LibprotobufDelimited(const std::vector<pb::MetricFamily>& families) {
  std::string out;
  for (const pb::MetricFamily& mf : families) {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.WriteVarint32(static_cast<uint32_t>(mf.ByteSizeLong()));
    mf.SerializeToCodedStream(&coded);
  }
  return out;
}

// The text forms as libprotobuf's printer writes them, each family followed by a line end (the
// one-line form without the printer's trailing space).
inline std::string LibprotobufText(const std::vector<pb::MetricFamily>& families, bool one_line) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(one_line);
  std::string out;
  for (const pb::MetricFamily& mf : families) {
    std::string text;
    printer.PrintToString(mf, &text);
    if (one_line && !text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace marlquist::testing_support
