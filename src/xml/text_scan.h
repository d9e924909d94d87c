#pragma once
// The scanner's inner loops: runs of plain text and of ASCII name characters found 16 bytes at a
// time, short names compared 16 bytes at a time, and line breaks counted.

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "xml/chars.h"

namespace marlquist::xml {

// Skips the bytes that character data takes as they are: printable ASCII other than ']' and, in
// content (not in a CDATA section), other than '<' and '&'.
template <bool kInCdata = false>
inline const char* SkipPlainText(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), rsqb = _mm_set1_epi8(']');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 are negative, so one comparison finds controls and non-ASCII.
    __m128i special = _mm_cmplt_epi8(v, space);
    if constexpr (!kInCdata) {
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, rsqb));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == ']' || (!kInCdata && (c == '<' || c == '&'))) break;
    ++p;
  }
  return p;
}

// Skips the ASCII name characters: letters, digits, '_', ':', '-' and '.'.
inline const char* SkipAsciiName(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i letters = _mm_set1_epi8(static_cast<char>(26 - 128));
  const __m128i punctuation = _mm_set1_epi8(static_cast<char>(14 - 128));
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned "x - lo < n" as a signed comparison after moving both by 0x80: letters (either
    // case), then '-' to ':' (digits, '-', '.', ':') but '/', then '_'.
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    __m128i name =
        _mm_cmplt_epi8(_mm_xor_si128(_mm_sub_epi8(lower, _mm_set1_epi8('a')), bias), letters);
    const __m128i punct =
        _mm_cmplt_epi8(_mm_xor_si128(_mm_sub_epi8(v, _mm_set1_epi8('-')), bias), punctuation);
    name = _mm_or_si128(name, _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), punct));
    name = _mm_or_si128(name, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    const auto other = ~static_cast<unsigned>(_mm_movemask_epi8(name)) & 0xFFFFu;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  const auto* bits = xml::kNameTable.bits;
  while (p < end && (bits[static_cast<unsigned char>(*p)] & xml::kNameBit) != 0) ++p;
  return p;
}

// Whether the `n` bytes at a and b are the same, n at most 16 and 16 bytes readable at both.
inline bool Same16(const char* a, const char* b, size_t n) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const auto eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
  const unsigned want = (1u << n) - 1;
  return (eq & want) == want;
#else
  return std::memcmp(a, b, n) == 0;
#endif
}

// Line breaks in [p, end): every CR, and every LF that does not follow a CR. `cr` says whether
// the byte before p is a CR, and is left saying whether the last byte is.
size_t CountLines(const char* p, const char* end, bool* cr);

// Whether `s` ends inside a multi-byte character.
bool EndsInCutChar(std::string_view s);

}  // namespace marlquist::xml
