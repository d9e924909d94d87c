// The "Accept" and "Accept-Encoding" parsers on arbitrary header text. The input is split at
// the first NUL byte: before it the Accept value, after it Accept-Encoding lines separated by
// line feeds. Checks the invariants every answer must keep.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/expo/negotiate.h"

using namespace marlquist::platform::expo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view accept = in.substr(0, nul);
  std::vector<std::string_view> lines;
  if (nul != std::string_view::npos) {
    std::string_view rest = in.substr(nul + 1);
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      lines.push_back(rest.substr(0, lf));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }

  const std::vector<MediaRange> ranges = ParseAccept(accept);
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i - 1].q < ranges[i].q) std::abort();  // visited by falling quality
  }
  const Format f = NegotiateFormat(accept);
  if (f.content_type.find("; escaping=") == std::string::npos) std::abort();
  if (f.kind == FormatKind::kText &&
      f.content_type.rfind("text/plain; version=0.0.4; charset=utf-8; escaping=", 0) != 0) {
    std::abort();
  }

  for (const EncodingSpec& entry : ParseAcceptEncoding(lines)) {
    if (entry.coding.empty()) std::abort();
  }
  const Encoding e = NegotiateEncoding(lines);
  if (e != Encoding::kIdentity && e != Encoding::kGzip && e != Encoding::kZstd) std::abort();
  return 0;
}
