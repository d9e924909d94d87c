#pragma once
// UTF-8 validity with an ASCII fast path; label values are checked once per sample.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/base/quote.h"

namespace marlquist::platform::expo {

inline bool IsValidUtf8(std::string_view s) {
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
