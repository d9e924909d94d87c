#pragma once
// Character rules of the XML that the statistics scanner reads, the same as expat's for UTF-8
// input: which byte sequences are characters at all, and which characters make names.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "xml/name_ranges.h"

namespace marlquist::xml {

inline bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ASCII bytes that may start a name (letters, '_', ':') and that may follow in one, as bits of
// a table over all bytes (bytes from 0x80 start characters of their own and have neither).
inline constexpr uint8_t kNameStartBit = 1, kNameBit = 2;
struct NameTable {
  uint8_t bits[256] = {};
  constexpr NameTable() {
    for (int c = 0; c < 128; ++c) {
      const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
      const bool name = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
      bits[c] = static_cast<uint8_t>((start ? kNameStartBit : 0) | (name ? kNameBit : 0));
    }
  }
};
inline constexpr NameTable kNameTable;

inline bool IsAsciiNameStart(unsigned char c) {
  return (kNameTable.bits[c] & kNameStartBit) != 0;
}
inline bool IsAsciiName(unsigned char c) {
  return (kNameTable.bits[c] & kNameBit) != 0;
}

// The length of the multi-byte character at p (its first byte is 0x80 or above): 2 to 4 when it
// is a well-formed one that XML allows (no overlong forms, surrogates, U+FFFE, U+FFFF or beyond
// U+10FFFF), 0 when it is cut by `end` before its last byte, -1 otherwise. `cp` gets its code
// point.
inline int MultiByteChar(const unsigned char* p, const unsigned char* end, uint32_t* cp) {
  const unsigned char c = p[0];
  const auto trail = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const ptrdiff_t have = end - p;
  if (c < 0xC2) return -1;  // a trail byte, or an overlong two-byte form
  if (c < 0xE0) {
    if (have < 2) return 0;
    if (!trail(p[1])) return -1;
    *cp = (uint32_t{c} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (have < 3) return 0;
    if (!trail(p[1]) || !trail(p[2])) return -1;
    const uint32_t v = (uint32_t{c} & 0x0F) << 12 | uint32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF) || v == 0xFFFE || v == 0xFFFF) return -1;
    *cp = v;
    return 3;
  }
  if (c < 0xF5) {
    if (have < 4) return 0;
    if (!trail(p[1]) || !trail(p[2]) || !trail(p[3])) return -1;
    const uint32_t v = (uint32_t{c} & 0x07) << 18 | uint32_t{p[1] & 0x3Fu} << 12 |
                       uint32_t{p[2] & 0x3Fu} << 6 | (p[3] & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return -1;
    *cp = v;
    return 4;
  }
  return -1;
}

template <size_t N>
bool InRanges(const CodeRange (&ranges)[N], uint32_t cp) {
  const CodeRange* it = std::upper_bound(ranges, ranges + N, cp,
                                         [](uint32_t v, const CodeRange& r) { return v < r.lo; });
  return it != ranges && cp <= (it - 1)->hi;
}

// For code points beyond ASCII.
inline bool IsNameStartChar(uint32_t cp) {
  return InRanges(kNameStartRanges, cp);
}
inline bool IsNameChar(uint32_t cp) {
  return InRanges(kNameRanges, cp);
}

// Whether a character reference's number is a character XML allows.
inline bool IsCharNumber(uint32_t n) {
  if (n < 0x20) return n == '\t' || n == '\n' || n == '\r';
  return !(n >= 0xD800 && n <= 0xDFFF) && n != 0xFFFE && n != 0xFFFF && n <= 0x10FFFF;
}

// Writes the UTF-8 form of a character XML allows into out; returns its length.
inline size_t EncodeUtf8(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace marlquist::xml
