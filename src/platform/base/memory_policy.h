#pragma once
// The process's memory policy in one place: glibc's thresholds, and the sizes of the buffers that
// must agree with them. What must hold:
//
// - A large buffer (a big scrape's body, gather buffers, decoder state: megabytes) is mapped on
//   its own, so that it goes back to the system when freed instead of staying in the heap of the
//   thread that freed it: the process would otherwise keep the combined peak of every set of
//   concurrent scrapes. glibc's moving threshold would not do that; it is fixed.
// - Every unmap or trim of a multi-threaded process flushes the TLB on every core, and fresh
//   pages are faulted in and zeroed again. So what a scrape allocates anew every time stays below
//   the mapping threshold (libcurl's receive buffer), heaps are trimmed only above a margin, and
//   the large buffers that every scrape needs are pooled instead of mapped anew.
// - Pools keep little: a few idle objects each, none above a bound, and of the large ones only
//   one, so that a burst of concurrent scrapes of a big server leaves one scrape's buffers
//   behind, not one per scrape.

#include <cstddef>

namespace marlquist::platform::base::memory {

inline constexpr size_t kKiB = 1024;
inline constexpr size_t kMiB = 1024 * kKiB;

// Allocations of at least this size are mapped on their own (M_MMAP_THRESHOLD).
inline constexpr size_t kMmapThreshold = 128 * kKiB;
// The top of a heap is handed back only when more than this is free there (M_TRIM_THRESHOLD),
// so that scrapes one after another do not trim and fault in the same pages.
inline constexpr size_t kTrimThreshold = 1 * kMiB;
static_assert(kTrimThreshold > kMmapThreshold, "scrapes of a small server would trim every time");

// libcurl's receive buffer, allocated for every transfer: large enough that a 15 MB document
// arrives in a few hundred reads, and below the mapping threshold so that it is never mapped.
inline constexpr size_t kReceiveBuffer = 64 * kKiB;
static_assert(kReceiveBuffer < kMmapThreshold, "the receive buffer would be mapped per transfer");

// The pools of large buffers (gather buffers, answer bodies): idle objects kept, the most one
// may hold to be kept, and the size above which only one is kept.
inline constexpr size_t kPoolIdle = 4;
inline constexpr size_t kPoolMaxBytes = 32 * kMiB;
inline constexpr size_t kPoolLargeBytes = 4 * kMiB;
static_assert(kPoolLargeBytes < kPoolMaxBytes);
// Answer bodies smaller than this are not pooled: they are never mapped, and the allocator's
// free lists serve them as well.
inline constexpr size_t kMinPooledBody = 64 * kKiB;
static_assert(kMinPooledBody <= kMmapThreshold, "a mapped body would not be pooled");

// The decoder's buffers (a scan's carry and names, an expat parser) are kept between documents
// only while they hold at most this; a document with a huge token leaves nothing behind.
inline constexpr size_t kKeptDecoderBytes = 1 * kMiB;

// Sets the allocator's thresholds. Called once at start, before any other thread exists.
void ApplyAllocatorPolicy();

// Hands the free space of every heap back to the system. Called when the last of a burst of
// overlapping scrapes ends (each worker allocates from its own heap, and the free space the
// burst left there would otherwise stay resident; scrapes one after another never call it, so
// they reuse what the one before freed), and when a flood of waiting connections has mostly
// gone.
void TrimHeaps();

}  // namespace marlquist::platform::base::memory
