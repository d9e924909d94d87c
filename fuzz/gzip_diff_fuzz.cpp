// Holds gzip answers to zlib: the body goes through the gzip writer in pieces cut where the
// input's first byte says, some written and some appended to the writer's own buffer as the
// encoders do, after what the answer already held; zlib must inflate the result to exactly the
// body, and the bytes before it must stay.
//
// Input: byte 0 seeds the cuts and the choice of writing or appending (0: the body written in
// one piece), then the body.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/expo/body_writer.h"

namespace {

namespace expo = marlquist::platform::expo;

constexpr std::string_view kHeld = "held before the answer";

// Inflates one gzip member into `out`; false unless it ends exactly where `in` does.
bool Gunzip(std::string_view in, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t seed = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string out(kHeld);
  {
    auto w = expo::NewBodyWriter(expo::Encoding::kGzip, out);
    uint32_t state = seed * 2654435761u + 1;
    size_t fed = 0;
    for (int i = 0; fed < body.size() && i < 1 << 20; ++i) {
      size_t n = body.size() - fed;
      bool append = false;
      if (seed != 0) {
        state = state * 1103515245u + 12345u;
        const uint32_t r = state >> 16;
        n = std::min<size_t>(n, (r & 7) == 0 ? (r >> 4) % 4096 : (r >> 4) % 9);
        append = (r & 8) != 0 && w->Direct() != nullptr;
      }
      const std::string_view piece = body.substr(fed, n);
      if (append) {
        w->Direct()->append(piece);
      } else if (!w->Write(piece).ok()) {
        std::fprintf(stderr, "write failed\n");
        std::abort();
      }
      fed += n;
    }
    if (!w->Close().ok()) {
      std::fprintf(stderr, "close failed\n");
      std::abort();
    }
  }
  if (std::string_view(out).substr(0, kHeld.size()) != kHeld) {
    std::fprintf(stderr, "the bytes before the answer changed\n");
    std::abort();
  }
  std::string inflated;
  if (!Gunzip(std::string_view(out).substr(kHeld.size()), inflated) || inflated != body) {
    std::fprintf(stderr, "zlib inflates %zu bytes (of %zu) that differ from the body\n",
                 inflated.size(), body.size());
    std::abort();
  }
  return 0;
}
