#pragma once
// The buffers one scan reuses, pooled between documents.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/memory_policy.h"
#include "platform/base/pool.h"

namespace marlquist::xml {

// The buffers one scan reuses, kept between documents.
struct ScanBuffers {
  std::string carry;  // the cut token and what follows it
  // The names of the open elements one after the other, with 16 bytes to spare after the last
  // one, so that short names are copied and compared 16 bytes at a time.
  std::string names;
  std::vector<uint32_t> name_ends;   // where each open element's name ends in `names`
  std::vector<uint32_t> attributes;  // offset and length of each attribute name of a tag
  std::vector<uint32_t> seen;        // open-addressed table of attribute indexes + 1

  size_t Bytes() const {
    return carry.capacity() + names.capacity() +
           4 * (name_ends.capacity() + attributes.capacity() + seen.capacity());
  }
};

// Buffers holding more than this after a document are freed.
inline constexpr size_t kKeptBufferBytes = platform::base::memory::kKeptDecoderBytes;

// The process's pool of idle scan buffers: at most four, none holding more than
// kKeptBufferBytes.
platform::base::Pool<ScanBuffers>& ScanBufferPool();

}  // namespace marlquist::xml
