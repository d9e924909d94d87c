#pragma once
// UTF-8 validity with an ASCII fast path; label values are checked once per sample.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/base/quote.h"

namespace marlquist::platform::expo {

// Whether every byte is below 0x80; short texts are read as two overlapping words.
inline bool IsAscii(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    uint64_t bits = 0, word;
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&word, p + i, 8);
      bits |= word;
    }
    std::memcpy(&word, p + n - 8, 8);
    return ((bits | word) & kHigh) == 0;
  }
  if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return ((head | tail) & 0x80808080u) == 0;
  }
  unsigned bits = 0;
  for (size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  return (bits & 0x80) == 0;
}

inline bool IsValidUtf8(std::string_view s) {
  if (IsAscii(s)) return true;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (r.rune < 0) return false;
    i += static_cast<size_t>(r.size);
  }
  return true;
}

}  // namespace marlquist::platform::expo
