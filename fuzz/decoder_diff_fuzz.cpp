// Holds our scanner to expat: the same document goes to the expat decoder whole and to the
// scanner in pieces cut where the input's first bytes say, with and without stream details; the
// two must agree on whether the document is accepted and, when it is, on the whole record.
//
// Input: byte 0 seeds the cut points (0: the document in one piece), then the document.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "rtmpstat/stat_decoder.h"
#include "support/stat_compare.h"

namespace {

using marlquist::rtmpstat::Detail;
using marlquist::rtmpstat::Engine;

void Compare(std::string_view doc, uint8_t seed, Detail detail) {
  auto want = marlquist::rtmpstat::DecodeStat(doc, detail, Engine::kExpat);
  marlquist::rtmpstat::StatDecoder scanner(detail, Engine::kScanner);
  uint32_t state = seed * 2654435761u + 1;
  size_t fed = 0;
  for (int i = 0; fed < doc.size() && i < 1 << 20; ++i) {
    size_t n = doc.size() - fed;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      // Mostly short pieces, so that tokens are cut everywhere; now and then a long one.
      const uint32_t r = state >> 16;
      n = std::min<size_t>(n, (r & 7) == 0 ? (r >> 3) % 4096 : (r >> 3) % 9);
    }
    scanner.Feed(doc.substr(fed, n));
    fed += n;
  }
  auto got = scanner.Finish();
  if (want.ok() != got.ok()) {
    std::fprintf(stderr, "outcome differs (detail %d): expat %s, scanner %s\n",
                 static_cast<int>(detail), want.ok() ? "accepts" : want.error().message().c_str(),
                 got.ok() ? "accepts" : got.error().message().c_str());
    __builtin_trap();
  }
  if (want.ok()) {
    const std::string diff = marlquist::testing_support::StatDifference(*want, *got);
    if (!diff.empty()) {
      std::fprintf(stderr, "records differ (detail %d): %s\n", static_cast<int>(detail),
                   diff.c_str());
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  Compare(doc, data[0], Detail::kBasic);
  Compare(doc, data[0], Detail::kStreams);
  // What a merge of several workers' pages reads, on every other input.
  if ((data[0] & 1) != 0) Compare(doc, data[0], Detail::kStreams | Detail::kWorkers);
  return 0;
}
