#pragma once
// Helpers of the encoders for writing into a std::string through a raw pointer: the output
// grows in blocks, and short pieces are copied a word at a time, since a copy of a variable
// length is a library call and a resize writes every new byte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace marlquist::platform::expo {

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether a and b hold the same bytes; short values (label values are) with no library call.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (Load64(a.data() + i) != Load64(b.data() + i)) return false;
  }
  return Load64(a.data() + n - 8) == Load64(b.data() + n - 8);  // the last word, overlapping
}

// Copies n bytes; pieces of 4 to 16 bytes as two overlapping words.
inline char* CopyShort(char* p, const char* src, size_t n) {
  if (n >= 8 && n <= 16) {
    const uint64_t head = Load64(src), tail = Load64(src + n - 8);
    std::memcpy(p, &head, 8);
    std::memcpy(p + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    const uint32_t head = Load32(src), tail = Load32(src + n - 4);
    std::memcpy(p, &head, 4);
    std::memcpy(p + n - 4, &tail, 4);
  } else {
    std::memcpy(p, src, n);
  }
  return p + n;
}

// Text ends at `used` in `out`; the bytes after it up to out.size() are room. Makes at least
// `room` bytes of room and returns where to write.
inline char* MakeRoom(std::string& out, size_t used, size_t room) {
  constexpr size_t kBlock = 16 * 1024;
  if (out.size() - used < room) {
    size_t size = used + std::max(room, kBlock);
    // A block must not outgrow a body that was sized in advance while the piece still fits.
    if (size > out.capacity() && used + room <= out.capacity()) size = out.capacity();
    out.resize(size);
  }
  return out.data() + used;
}

}  // namespace marlquist::platform::expo
