/*
 * Applies the thresholds declared in memory_policy.h through glibc's mallopt, and trims every heap
 * through malloc_trim.
 */
#include "platform/base/memory_policy.h"

#include <malloc.h>

namespace marlquist::platform::base::memory {

void ApplyAllocatorPolicy() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

void TrimHeaps() {
  malloc_trim(0);
}

}  // namespace marlquist::platform::base::memory
