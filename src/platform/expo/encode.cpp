/*
 * Streams the gathered families through a BodyWriter in one of four formats. For each family it
 * appends a header, then the family's samples in runs of at most kRun, and after each run it
 * writes the chunk buffer out once it has reached kChunk. When the writer offers a direct string,
 * output grows there and is never flushed before Close. Any partial chunk left at the end is
 * written just before Close.
 */
#include <algorithm>
#include <bit>

#include "platform/expo/encoder.h"

namespace marlquist::platform::expo {

static_assert(std::endian::native == std::endian::little, "the wire encoder copies doubles as-is");

namespace {

constexpr size_t kChunk = 64 * 1024;
// Samples encoded between two looks at the buffer's size.
constexpr size_t kRun = 256;

}  // namespace

base::Status Encode(const Gathered& g, FormatKind kind, BodyWriter& w) {
  // Uncompressed text goes straight into the output; everything else through a chunk buffer.
  std::string* direct = w.Direct();
  std::string chunk;
  // The extra room is one full run past the chunk size at 512 bytes a sample, because a run may
  // carry the buffer beyond kChunk before the size is looked at.
  if (direct == nullptr) chunk.reserve(kChunk + kRun * 512);
  std::string& buf = direct != nullptr ? *direct : chunk;
  auto flush_if_full = [&]() -> base::Status {
    // A direct buffer is never written out here; the writer already holds it.
    if (direct != nullptr || buf.size() < kChunk) return base::Ok();
    base::Status st = w.Write(buf);
    buf.clear();
    return st;
  };
  const bool proto_text = kind == FormatKind::kProtoText || kind == FormatKind::kProtoCompactText;
  const bool one_line = kind == FormatKind::kProtoCompactText;
  for (const Family& f : g.families()) {
    if (kind == FormatKind::kText) {
      AppendTextHeader(f, buf);
    } else if (proto_text) {
      AppendProtoTextHeader(f, one_line, buf);
    } else {
      AppendDelimitedHeader(g, f, buf);
    }
    for (size_t start = 0; start < f.samples.size(); start += kRun) {
      // The last run takes what is left: for example, 600 samples give runs of 256, 256 and 88.
      const auto run = f.samples.subspan(start, std::min(kRun, f.samples.size() - start));
      if (kind == FormatKind::kText) {
        AppendTextSamples(g, f, run, buf);
      } else if (proto_text) {
        AppendProtoTextSamples(g, run, one_line, buf);
      } else {
        AppendDelimitedSamples(g, run, buf);
      }
      if (base::Status st = flush_if_full(); !st.ok()) return st;
    }
    // The text forms' family line end follows the last run, as the split of the header and sample
    // halves requires.
    if (proto_text) buf += '\n';
  }
  // Only a chunk buffer can hold unwritten bytes here.
  if (direct == nullptr && !buf.empty()) {
    if (base::Status st = w.Write(buf); !st.ok()) return st;
  }
  return w.Close();
}

}  // namespace marlquist::platform::expo
