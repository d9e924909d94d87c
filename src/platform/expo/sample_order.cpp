#include "platform/expo/sample_order.h"

#include <algorithm>
#include <cstring>

namespace marlquist::platform::expo {
namespace {

// Up to 8 bytes from `p` as a big-endian number, zero-padded on the right.
uint64_t LoadBigEndian(const char* p, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n < 8 ? n : 8);
  return __builtin_bswap64(v);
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

// Sorting with keys works when every sample of the family has the same descriptor (so the same
// label names) and at most SortKey::kMaxLabels labels; otherwise the plain comparison is used.
// The label count is a template argument so that the comparison loop unrolls.
template <size_t kLabels>
class KeyLess {
 public:
  explicit KeyLess(const SampleSink& sink) : sink_(sink) {}

  int Compare(const SortKey& a, const SortKey& b) const {
    for (size_t p = 0; p < kLabels; ++p) {
      if (a.prefix[p][0] != b.prefix[p][0]) return a.prefix[p][0] < b.prefix[p][0] ? -1 : 1;
      if (a.prefix[p][1] != b.prefix[p][1]) return a.prefix[p][1] < b.prefix[p][1] ? -1 : 1;
      if (a.size[p] <= SortKey::kPrefix || b.size[p] <= SortKey::kPrefix) {
        // A short value with the same zero-padded prefix is a prefix of the other value.
        if (a.size[p] != b.size[p]) return a.size[p] < b.size[p] ? -1 : 1;
        continue;
      }
      const Sample& sa = sink_.samples()[a.index];
      const Sample& sb = sink_.samples()[b.index];
      const std::string_view va = sink_.label_value(sa, p);
      const std::string_view vb = sink_.label_value(sb, p);
      const int c = CompareBytes(va.substr(SortKey::kPrefix), vb.substr(SortKey::kPrefix));
      if (c != 0) return c;
    }
    return 0;
  }

  bool operator()(const SortKey& a, const SortKey& b) const {
    const int c = Compare(a, b);
    return c != 0 ? c < 0 : a.index < b.index;
  }

 private:
  const SampleSink& sink_;
};

template <size_t kLabels>
size_t SortKeyed(const SampleSink& sink, std::span<uint32_t> indices, std::vector<SortKey>& scratch,
                 std::vector<uint32_t>& duplicates) {
  const KeyLess<kLabels> less(sink);
  std::sort(scratch.begin(), scratch.end(), less);
  size_t kept = 0;
  for (size_t k = 0; k < scratch.size(); ++k) {
    if (k > 0 && less.Compare(scratch[k - 1], scratch[k]) == 0) {
      duplicates.push_back(scratch[k].index);
    } else {
      indices[kept++] = scratch[k].index;
    }
  }
  return kept;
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

size_t SortSamples(const SampleSink& sink, std::span<uint32_t> indices,
                   std::vector<SortKey>& scratch, std::vector<uint32_t>& duplicates) {
  if (indices.size() < 2) return indices.size();
  const std::vector<Sample>& samples = sink.samples();
  const Desc* desc = samples[indices[0]].desc;
  const bool keyed = desc->label_count() <= SortKey::kMaxLabels &&
                     std::all_of(indices.begin(), indices.end(),
                                 [&](uint32_t i) { return samples[i].desc == desc; });
  size_t kept = 0;
  if (!keyed) {
    std::sort(indices.begin(), indices.end(), [&](uint32_t x, uint32_t y) {
      const int c = CompareSampleLabels(sink, samples[x], samples[y]);
      return c != 0 ? c < 0 : x < y;
    });
    for (size_t k = 0; k < indices.size(); ++k) {
      if (k > 0 &&
          CompareSampleLabels(sink, samples[indices[kept - 1]], samples[indices[k]]) == 0) {
        duplicates.push_back(indices[k]);
      } else {
        indices[kept++] = indices[k];
      }
    }
    return kept;
  }
  const size_t n = desc->label_count();
  scratch.resize(indices.size());
  for (size_t k = 0; k < indices.size(); ++k) {
    SortKey& key = scratch[k];
    const Sample& s = samples[indices[k]];
    key.index = indices[k];
    for (size_t p = 0; p < n; ++p) {
      const std::string_view v = sink.label_value(s, p);
      key.prefix[p][0] = LoadBigEndian(v.data(), v.size());
      key.prefix[p][1] = v.size() > 8 ? LoadBigEndian(v.data() + 8, v.size() - 8) : 0;
      key.size[p] = static_cast<uint32_t>(v.size());
    }
  }
  switch (n) {
    case 0:
      return SortKeyed<0>(sink, indices, scratch, duplicates);
    case 1:
      return SortKeyed<1>(sink, indices, scratch, duplicates);
    case 2:
      return SortKeyed<2>(sink, indices, scratch, duplicates);
    default:
      static_assert(SortKey::kMaxLabels == 3);
      return SortKeyed<3>(sink, indices, scratch, duplicates);
  }
}

}  // namespace marlquist::platform::expo
