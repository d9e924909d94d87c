#include "platform/expo/answer.h"

#include <memory>
#include <vector>

#include "platform/expo/encoder.h"

namespace marlquist::platform::expo {
namespace {

// An upper estimate of the encoded size, from each family's fixed parts and the label bytes.
size_t EstimateBodySize(const Gathered& g, FormatKind kind) {
  constexpr size_t kPerValue = 26;  // the longest number text and a line end, or a wire value
  size_t size = g.label_bytes_total();
  for (const Family& f : g.families()) {
    size += 2 * f.name.size() + 2 * f.help.size() + 32;
    const std::vector<std::string>& labels = g.sample(f.samples[0]).desc->sorted_labels();
    size_t per_sample = kPerValue + (kind == FormatKind::kText ? f.name.size() + 2 : 6);
    for (const std::string& l : labels) per_sample += l.size() + 8;
    size += per_sample * f.samples.size();
  }
  return size;
}

}  // namespace

Negotiated Negotiate(std::string_view accept, std::span<const std::string_view> accept_encoding) {
  return Negotiated{NegotiateFormat(accept), NegotiateEncoding(accept_encoding)};
}

void EncodeBody(const Gathered& g, const Negotiated& n, std::string& body) {
  const std::unique_ptr<BodyWriter> writer = NewBodyWriter(n.encoding, body);
  if (std::string* direct = writer->Direct()) {
    // Size the text once instead of doubling it through a large answer (which would hold the
    // old and the new copy at once). An estimate on the high side costs nothing: the pages
    // past the end are never touched.
    direct->reserve(direct->size() + EstimateBodySize(g, n.format.kind));
  }
  (void)Encode(g, n.format.kind, *writer);
}

std::string ErrorText(const base::Error& error) {
  return "An error has occurred while serving metrics:\n\n" + error.message();
}

}  // namespace marlquist::platform::expo
