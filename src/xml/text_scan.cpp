#include "xml/text_scan.h"

#include <cstdint>

namespace marlquist::xml {

size_t CountLines(const char* p, const char* end, bool* cr) {
  if (p == end) return 0;
  // CRs plus LFs, less the LFs that follow a CR.
  int64_t lines = *cr && *p == '\n' ? -1 : 0;
  *cr = end[-1] == '\r';
#if defined(__SSE2__)
  // 16 bytes at a time, with byte counters summed every 255 blocks; a pair cut by two blocks
  // is found by looking one byte ahead, so the loop stops 16 bytes before the end.
  const __m128i lf_byte = _mm_set1_epi8('\n'), cr_byte = _mm_set1_epi8('\r');
  const __m128i zero = _mm_setzero_si128();
  while (end - p > 16) {
    __m128i plus = zero, minus = zero;
    for (int i = 0; i < 255 && end - p > 16; ++i, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const __m128i crs = _mm_cmpeq_epi8(v, cr_byte);
      plus = _mm_sub_epi8(plus, _mm_or_si128(crs, _mm_cmpeq_epi8(v, lf_byte)));
      minus = _mm_sub_epi8(minus, _mm_and_si128(crs, _mm_cmpeq_epi8(next, lf_byte)));
    }
    const __m128i sums = _mm_sub_epi64(_mm_sad_epu8(plus, zero), _mm_sad_epu8(minus, zero));
    lines += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\r') {
      ++lines;
      if (end - p > 1 && p[1] == '\n') --lines;
    } else if (*p == '\n') {
      ++lines;
    }
  }
  return static_cast<size_t>(lines);
}

bool EndsInCutChar(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[s.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    if (c < 0xC0) return false;
    return (c >= 0xF0 ? 4u : c >= 0xE0 ? 3u : 2u) > k;
  }
  return false;
}

}  // namespace marlquist::xml
