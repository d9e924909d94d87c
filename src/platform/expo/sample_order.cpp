#include "platform/expo/sample_order.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/expo/out_buffer.h"

namespace marlquist::platform::expo {
namespace {

// Up to 8 bytes from `p` as a big-endian number, zero-padded on the right. Short values go
// byte by byte: a copy of a variable length would be a library call.
inline uint64_t LoadBigEndian(const char* p, size_t n) {
  if (n >= 8) return __builtin_bswap64(Load64(p));
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i);
  return v;
}

// Byte-order comparison, eight bytes at a time; label values are short.
int CompareBytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i < n; i += 8) {
    const size_t take = std::min<size_t>(8, n - i);
    const uint64_t x = LoadBigEndian(a.data() + i, take);
    const uint64_t y = LoadBigEndian(b.data() + i, take);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

uint64_t Mix(uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

// Drawn once per process, so that label values that collide in the table cannot be made up in
// advance by whoever controls them.
uint64_t Seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

uint64_t HashValue(std::string_view v, uint64_t seed) {
  uint64_t h = seed ^ v.size();
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    h = Mix(h ^ w);
  }
  if (i < v.size()) h = Mix(h ^ LoadBigEndian(v.data() + i, v.size() - i));
  return h;
}

// Numbers the distinct values of label `label` over the samples in `indices` (ids in order of
// first appearance, into scratch.ids) and returns how many there are.
uint32_t NumberValues(const SampleSink& sink, std::span<const uint32_t> indices, size_t label,
                      SortScratch& s) {
  const std::vector<Sample>& samples = sink.samples();
  s.values.clear();
  s.hashes.clear();
  s.slots.assign(64, 0);
  s.ids.resize(indices.size());
  size_t mask = s.slots.size() - 1;
  const uint64_t seed = Seed();
  std::string_view last;
  uint32_t last_id = UINT32_MAX;
  for (size_t k = 0; k < indices.size(); ++k) {
    const std::string_view v = sink.label_value(samples[indices[k]], label);
    // Neighbours often share a value (one stream's samples arrive together).
    if (last_id != UINT32_MAX && SameBytes(v, last)) {
      s.ids[k] = last_id;
      continue;
    }
    const uint64_t h = HashValue(v, seed);
    size_t slot = h & mask;
    uint32_t id = UINT32_MAX;
    for (; s.slots[slot] != 0; slot = (slot + 1) & mask) {
      const uint32_t cand = s.slots[slot] - 1;
      if (s.hashes[cand] == h && SameBytes(s.values[cand], v)) {
        id = cand;
        break;
      }
    }
    if (id == UINT32_MAX) {
      id = static_cast<uint32_t>(s.values.size());
      s.values.push_back(v);
      s.hashes.push_back(h);
      s.slots[slot] = id + 1;
      if (s.values.size() * 2 > s.slots.size()) {  // grow at half load
        s.slots.assign(s.slots.size() * 4, 0);
        mask = s.slots.size() - 1;
        for (uint32_t j = 0; j < s.values.size(); ++j) {
          size_t at = s.hashes[j] & mask;
          while (s.slots[at] != 0) at = (at + 1) & mask;
          s.slots[at] = j + 1;
        }
      }
    }
    s.ids[k] = id;
    last = v;
    last_id = id;
  }
  return static_cast<uint32_t>(s.values.size());
}

// Stable sort of `v` by key, `bits` wide, eleven bits per pass. The counts of every pass are
// taken in one read of the entries; a pass whose digit is the same for every entry (a prefix
// that all label values share) is skipped. Every caller numbers the entries in order, so a sort
// by key, then index, is the same stable order.
void RadixSort(std::vector<SortScratch::Entry>& v, SortScratch& s, unsigned bits) {
  constexpr unsigned kDigit = 11;
  constexpr size_t kBuckets = size_t{1} << kDigit;
  // Each pass clears and sums 2048 counts: for a small server's families of a few dozen
  // samples that would be most of the sort, so they are compared instead.
  constexpr size_t kRadixFrom = 256;
  const unsigned passes = (bits + kDigit - 1) / kDigit;
  if (passes == 0) return;
  if (v.size() < kRadixFrom) {
    std::sort(v.begin(), v.end(), [](const SortScratch::Entry& x, const SortScratch::Entry& y) {
      return x.key != y.key ? x.key < y.key : x.index < y.index;
    });
    return;
  }
  s.counts.assign(passes * kBuckets, 0);
  for (const SortScratch::Entry& e : v) {
    for (unsigned p = 0; p < passes; ++p)
      ++s.counts[p * kBuckets + ((e.key >> (p * kDigit)) & (kBuckets - 1))];
  }
  s.spare.resize(v.size());
  for (unsigned p = 0; p < passes; ++p) {
    uint32_t* counts = s.counts.data() + p * kBuckets;
    const unsigned shift = p * kDigit;
    if (counts[(v[0].key >> shift) & (kBuckets - 1)] == v.size()) continue;
    uint32_t sum = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      const uint32_t n = counts[b];
      counts[b] = sum;
      sum += n;
    }
    for (const SortScratch::Entry& e : v) s.spare[counts[(e.key >> shift) & (kBuckets - 1)]++] = e;
    v.swap(s.spare);
  }
}

// Ranks the distinct values of scratch.values in byte order, into scratch.rank: a radix sort by
// the first eight bytes, then runs that share them (few and short) by the rest.
void RankValues(SortScratch& s) {
  const auto d = static_cast<uint32_t>(s.values.size());
  s.by_value.resize(d);
  for (uint32_t j = 0; j < d; ++j) {
    const std::string_view v = s.values[j];
    s.by_value[j] = {LoadBigEndian(v.data(), v.size()), j};
  }
  RadixSort(s.by_value, s, 64);
  for (uint32_t begin = 0; begin < d;) {
    uint32_t end = begin + 1;
    while (end < d && s.by_value[end].key == s.by_value[begin].key) ++end;
    if (end - begin > 1) {
      // Equal zero-padded prefixes: the rest of the bytes decide, then the length.
      std::sort(s.by_value.begin() + begin, s.by_value.begin() + end,
                [&s](const SortScratch::Entry& x, const SortScratch::Entry& y) {
                  const std::string_view vx = s.values[x.index], vy = s.values[y.index];
                  const size_t skip = std::min<size_t>(8, std::min(vx.size(), vy.size()));
                  return CompareBytes(vx.substr(skip), vy.substr(skip)) < 0;
                });
    }
    begin = end;
  }
  s.rank.resize(d);
  for (uint32_t r = 0; r < d; ++r) s.rank[s.by_value[r].index] = r;
}

// Sorts a family whose samples share one descriptor: each label value is replaced by its rank
// among the family's distinct values of that label, so that a sample's labels become one number
// and the samples sort by a stable radix sort. Returns false when the ranks do not fit in 64
// bits (then nothing was changed).
bool SortRanked(const SampleSink& sink, std::span<uint32_t> indices, size_t labels, SortScratch& s,
                size_t* kept, std::vector<uint32_t>& duplicates) {
  s.last_samples.assign(indices.begin(), indices.end());
  s.last_kept.clear();
  s.last_duplicates.clear();
  s.entries.resize(indices.size());
  for (size_t k = 0; k < indices.size(); ++k) s.entries[k] = {0, static_cast<uint32_t>(k)};
  uint64_t span = 1;  // the number of distinct keys the ranks so far can make
  for (size_t p = 0; p < labels; ++p) {
    const uint32_t d = NumberValues(sink, indices, p, s);
    if (__builtin_mul_overflow(span, uint64_t{d}, &span)) return false;
    RankValues(s);
    for (size_t k = 0; k < indices.size(); ++k) {
      s.entries[k].key = s.entries[k].key * d + s.rank[s.ids[k]];
    }
  }
  const unsigned bits = span <= 1 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(span - 1));
  // The entries are in arrival order, and the sort is stable: equal labels keep it.
  RadixSort(s.entries, s, bits);
  size_t n = 0;
  for (size_t k = 0; k < s.entries.size(); ++k) {
    const uint32_t position = s.entries[k].index;
    if (k > 0 && s.entries[k].key == s.entries[k - 1].key) {
      duplicates.push_back(s.last_samples[position]);
      s.last_duplicates.push_back(position);
    } else {
      indices[n++] = s.last_samples[position];
      s.last_kept.push_back(position);
    }
  }
  *kept = n;
  return true;
}

// The label bytes of `s`, lengths included; equal bytes mean equal label values.
std::string_view LabelBytes(const SampleSink& sink, const Sample& s) {
  const char* begin = sink.label_bytes(s);
  const char* p = begin;
  for (size_t i = 0; i < s.desc->label_count(); ++i) {
    uint32_t size;
    std::memcpy(&size, p, sizeof size);
    p += sizeof size + size;
  }
  return std::string_view(begin, static_cast<size_t>(p - begin));
}

// Whether the samples of `indices` carry, one by one, the label names `names` and the label
// values of the last family sorted by ranks, so that its order applies to them.
bool SameLabelsAsLast(const SampleSink& sink, std::span<const uint32_t> indices,
                      const std::vector<std::string>& names, const SortScratch& s) {
  if (s.last_names == nullptr || s.last_samples.size() != indices.size() || *s.last_names != names)
    return false;
  const std::vector<Sample>& samples = sink.samples();
  for (size_t k = 0; k < indices.size(); ++k) {
    const Sample& a = samples[indices[k]];
    const Sample& b = samples[s.last_samples[k]];
    if (a.labels != b.labels && LabelBytes(sink, a) != LabelBytes(sink, b)) return false;
  }
  return true;
}

}  // namespace

int CompareSampleLabels(const SampleSink& sink, const Sample& a, const Sample& b) {
  const size_t na = a.desc->label_count();
  const size_t nb = b.desc->label_count();
  if (na != nb) return na < nb ? -1 : 1;
  for (size_t i = 0; i < na; ++i) {
    const std::string_view va = sink.label_value(a, i);
    const std::string_view vb = sink.label_value(b, i);
    const int c = CompareBytes(va, vb);
    if (c != 0) return c;
  }
  if (a.desc == b.desc) return 0;
  const std::vector<std::string>& la = a.desc->sorted_labels();
  const std::vector<std::string>& lb = b.desc->sorted_labels();
  for (size_t i = 0; i < na; ++i) {
    const int c = la[i].compare(lb[i]);
    if (c != 0) return c;
  }
  return 0;
}

size_t SortSamples(const SampleSink& sink, std::span<uint32_t> indices, SortScratch& scratch,
                   std::vector<uint32_t>& duplicates) {
  if (indices.size() < 2) return indices.size();
  const std::vector<Sample>& samples = sink.samples();
  const Desc* desc = samples[indices[0]].desc;
  const bool one_desc = std::all_of(indices.begin(), indices.end(),
                                    [&](uint32_t i) { return samples[i].desc == desc; });
  size_t kept = 0;
  if (one_desc && SameLabelsAsLast(sink, indices, desc->sorted_labels(), scratch)) {
    scratch.ids.assign(indices.begin(), indices.end());
    for (uint32_t position : scratch.last_kept) indices[kept++] = scratch.ids[position];
    for (uint32_t position : scratch.last_duplicates) duplicates.push_back(scratch.ids[position]);
    return kept;
  }
  scratch.last_names = nullptr;
  if (one_desc && SortRanked(sink, indices, desc->label_count(), scratch, &kept, duplicates)) {
    scratch.last_names = &desc->sorted_labels();
    return kept;
  }
  std::stable_sort(indices.begin(), indices.end(), [&](uint32_t x, uint32_t y) {
    return CompareSampleLabels(sink, samples[x], samples[y]) < 0;
  });
  for (size_t k = 0; k < indices.size(); ++k) {
    if (k > 0 && CompareSampleLabels(sink, samples[indices[kept - 1]], samples[indices[k]]) == 0) {
      duplicates.push_back(indices[k]);
    } else {
      indices[kept++] = indices[k];
    }
  }
  return kept;
}

}  // namespace marlquist::platform::expo
