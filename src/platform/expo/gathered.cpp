#include "platform/expo/gathered.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/base/memory_policy.h"
#include "platform/base/pool.h"
#include "platform/base/quote.h"
#include "platform/expo/number.h"
#include "platform/expo/sample_order.h"

namespace marlquist::platform::expo {

namespace {
constexpr uint32_t kRejected = UINT32_MAX;
}  // namespace

struct Gathered::Buffers {
  SampleSink sink;
  std::vector<uint32_t> family_of;  // per sample: its family, or kRejected
  std::vector<uint32_t> order;      // accepted sample indices, grouped by family and sorted
  std::vector<Sample> sorted;       // the kept samples in their final order
  std::vector<uint32_t> offsets;    // per family (by name): start of its run in `order`
  std::vector<uint32_t> cursor;
  struct DescEntry {
    const Desc* desc;
    uint32_t family;
    bool help_ok;
    bool labels_ok;
  };
  std::vector<DescEntry> descs;
  struct Pending {
    uint32_t sample;
    std::string text;
  };
  std::vector<Pending> errors;
  struct Building {
    std::string_view name;
    std::string_view help;
    ValueType type;
    uint32_t count;
  };
  std::vector<Building> building;
  std::vector<uint32_t> by_name;  // family indices sorted by name
  std::vector<uint32_t> rank;     // family index -> position in by_name
  SortScratch keys;
  std::vector<uint32_t> duplicates;

  void Reset() {
    sink.Clear();
    family_of.clear();
    order.clear();
    sorted.clear();
    offsets.clear();
    cursor.clear();
    descs.clear();
    errors.clear();
    building.clear();
    by_name.clear();
    duplicates.clear();
    rank.clear();
  }

  // The bytes the buffers hold on to, whatever they contain now.
  size_t Retained() const {
    size_t n = sink.retained_bytes() + Bytes(family_of) + Bytes(order) + Bytes(sorted) +
               Bytes(offsets) + Bytes(cursor) + Bytes(descs) + Bytes(errors) + Bytes(building) +
               Bytes(by_name) + Bytes(rank) + Bytes(duplicates);
    n += Bytes(keys.slots) + Bytes(keys.values) + Bytes(keys.hashes) + Bytes(keys.by_value) +
         Bytes(keys.ids) + Bytes(keys.rank) + Bytes(keys.entries) + Bytes(keys.spare) +
         Bytes(keys.counts) + Bytes(keys.last_samples) + Bytes(keys.last_kept) +
         Bytes(keys.last_duplicates);
    return n;
  }
  template <typename V>
  static size_t Bytes(const V& v) {
    return v.capacity() * sizeof(typename V::value_type);
  }
};

namespace {

// A few gathers' buffers kept for reuse; scrapes rarely overlap more than this. Buffers that
// grew past the pool bound of memory_policy.h are freed, so that one huge answer does not stay
// resident; a server of 10,000 streams needs about 5 MiB, or about 20 MiB with the per-stream
// figures, and keeps its buffers. Of the large ones only one set is kept, so scrapes one after
// another reuse them and a burst leaves one scrape's buffers behind.
constexpr size_t kIdleBuffers = base::memory::kPoolIdle;
constexpr size_t kMaxBufferBytes = base::memory::kPoolMaxBytes;
constexpr size_t kLargeBufferBytes = base::memory::kPoolLargeBytes;

base::Pool<Gathered::Buffers>& Pool() {
  static auto* pool =
      new base::Pool<Gathered::Buffers>(kIdleBuffers, kMaxBufferBytes, kLargeBufferBytes);
  return *pool;
}

std::unique_ptr<Gathered::Buffers> TakeBuffers() {
  auto b = Pool().Take();
  return b != nullptr ? std::move(b) : std::make_unique<Gathered::Buffers>();
}

void GiveBuffers(std::unique_ptr<Gathered::Buffers> b) {
  b->Reset();
  const size_t retained = b->Retained();
  Pool().Give(std::move(b), retained);
}

// The one-line form of a sample inside error texts.
std::string CompactSample(const SampleSink& sink, const Sample& s) {
  std::string out;
  const std::vector<std::string>& names = s.desc->sorted_labels();
  for (size_t i = 0; i < names.size(); ++i) {
    out += "label:<name:";
    base::AppendQuoted(out, names[i]);
    out += " value:";
    base::AppendQuoted(out, sink.label_value(s, i));
    out += " > ";
  }
  switch (s.type) {
    case ValueType::kCounter:
      out += "counter";
      break;
    case ValueType::kGauge:
      out += "gauge";
      break;
    case ValueType::kUntyped:
      out += "untyped";
      break;
  }
  out += ":<value:";
  AppendProtoTextNumber(out, s.value);
  out += " > ";
  return out;
}

const char* TypeTitle(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return "Counter";
    case ValueType::kGauge:
      return "Gauge";
    case ValueType::kUntyped:
      return "Untyped";
  }
  return "Untyped";
}

bool LabelNamesOk(const Desc& d) {
  const std::vector<std::string>& names = d.sorted_labels();
  for (size_t i = 0; i < names.size(); ++i) {
    if ((i > 0 && names[i] == names[i - 1]) || !IsValidLabelName(names[i])) return false;
  }
  return true;
}

// Why the label names of a sample are refused (duplicates, invalid names).
std::string LabelNameProblem(const SampleSink& sink, const Sample& s) {
  const std::vector<std::string>& names = s.desc->sorted_labels();
  const std::string_view q = s.desc->fq_name();
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0 && names[i] == names[i - 1]) {
      return fmt::format(
          "collected metric {} {{ {}}} has two or more labels with the same name: {}",
          base::Quote(q), CompactSample(sink, s), names[i]);
    }
    if (!IsValidLabelName(names[i])) {
      return fmt::format("collected metric {} {{ {}}} has a label with an invalid name: {}",
                         base::Quote(q), CompactSample(sink, s), names[i]);
    }
  }
  return "collected metric has invalid label names";
}

void SortAndDeduplicate(Gathered::Buffers& b, std::vector<Family>& families) {
  const SampleSink& sink = b.sink;
  const std::vector<Sample>& samples = sink.samples();
  const auto nf = static_cast<uint32_t>(b.building.size());

  b.by_name.resize(nf);
  for (uint32_t f = 0; f < nf; ++f) b.by_name[f] = f;
  std::sort(b.by_name.begin(), b.by_name.end(),
            [&](uint32_t x, uint32_t y) { return b.building[x].name < b.building[y].name; });
  b.rank.resize(nf);
  b.offsets.resize(nf + 1);
  uint32_t total = 0;
  for (uint32_t r = 0; r < nf; ++r) {
    b.rank[b.by_name[r]] = r;
    b.offsets[r] = total;
    total += b.building[b.by_name[r]].count;
  }
  b.offsets[nf] = total;
  b.cursor.assign(b.offsets.begin(), b.offsets.end() - 1);
  b.order.resize(total);
  b.sorted.reserve(total);
  for (uint32_t i = 0; i < samples.size(); ++i) {
    if (b.family_of[i] != kRejected) b.order[b.cursor[b.rank[b.family_of[i]]]++] = i;
  }

  for (uint32_t r = 0; r < nf; ++r) {
    const auto begin = b.order.begin() + b.offsets[r];
    const auto end = b.order.begin() + b.offsets[r + 1];
    b.duplicates.clear();
    const size_t count = SortSamples(
        sink, std::span<uint32_t>(&*begin, static_cast<size_t>(end - begin)), b.keys, b.duplicates);
    // Equal samples were adjacent with the earliest first; the others are rejected.
    for (uint32_t dup : b.duplicates) {
      const Sample& s = samples[dup];
      b.errors.push_back(
          {dup, fmt::format("collected metric {} {{ {}}} was collected before with the same "
                            "name and label values",
                            base::Quote(s.desc->fq_name()), CompactSample(sink, s))});
    }
    // Copy the kept samples out in their final order so that encoders read them sequentially.
    for (size_t k = 0; k < count; ++k) {
      const uint32_t position = static_cast<uint32_t>(b.sorted.size());
      b.sorted.push_back(samples[begin[static_cast<std::ptrdiff_t>(k)]]);
      begin[static_cast<std::ptrdiff_t>(k)] = position;
    }
    const Gathered::Buffers::Building& fam = b.building[b.by_name[r]];
    if (count > 0) {
      families.push_back(
          Family{fam.name, fam.help, fam.type, std::span<const uint32_t>(&*begin, count)});
    }
  }
}

std::optional<base::Error> CombineErrors(std::vector<Gathered::Buffers::Pending>& errors) {
  if (errors.empty()) return std::nullopt;
  std::sort(errors.begin(), errors.end(),
            [](const auto& x, const auto& y) { return x.sample < y.sample; });
  if (errors.size() == 1) return base::Error(std::move(errors[0].text));
  std::string text = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) {
    text += "\n* ";
    text += e.text;
  }
  return base::Error(std::move(text));
}

}  // namespace

Gathered::Gathered() : buf_(TakeBuffers()), sink_(&buf_->sink) {}
Gathered::Gathered(Gathered&&) noexcept = default;
Gathered& Gathered::operator=(Gathered&&) noexcept = default;
Gathered::~Gathered() {
  if (buf_) GiveBuffers(std::move(buf_));
}

SampleSink& Gathered::sink() {
  return buf_->sink;
}

void Gathered::Finish() {
  Buffers& b = *buf_;
  const SampleSink& sink = b.sink;
  const std::vector<Sample>& samples = sink.samples();
  const auto n = static_cast<uint32_t>(samples.size());
  b.family_of.resize(n);

  // Checks that need no comparison with other samples, in arrival order.
  // Collectors send their descriptors in a repeating order (one stream's figures, then the next
  // stream's), so the search for a sample's entry starts after the entry found last.
  const Buffers::DescEntry* last = nullptr;
  size_t at = 0;  // index of `last` in b.descs
  for (uint32_t i = 0; i < n; ++i) {
    const Sample& s = samples[i];
    if (last == nullptr || last->desc != s.desc) {
      last = nullptr;
      const size_t nd = b.descs.size();
      for (size_t k = 1; k <= nd; ++k) {
        const size_t j = at + k < nd ? at + k : at + k - nd;
        if (b.descs[j].desc == s.desc) {
          last = &b.descs[j];
          at = j;
          break;
        }
      }
      if (last == nullptr) {
        uint32_t fam = 0;
        while (fam < b.building.size() && b.building[fam].name != s.desc->fq_name()) ++fam;
        bool help_ok = true;
        if (fam == b.building.size()) {
          b.building.push_back({s.desc->fq_name(), s.desc->help(), s.type, 0});
        } else {
          help_ok = b.building[fam].help == s.desc->help();
        }
        b.descs.push_back({s.desc, fam, help_ok, LabelNamesOk(*s.desc)});
        at = b.descs.size() - 1;
        last = &b.descs.back();
      }
    }
    Buffers::Building& fam = b.building[last->family];
    b.family_of[i] = kRejected;
    if (!last->help_ok) {
      b.errors.push_back({i, fmt::format("collected metric {} {} has help {} but should have {}",
                                         s.desc->fq_name(), CompactSample(sink, s),
                                         base::Quote(s.desc->help()), base::Quote(fam.help))});
      continue;
    }
    if (s.type != fam.type) {
      b.errors.push_back({i, fmt::format("collected metric {} {} should be a {}", s.desc->fq_name(),
                                         CompactSample(sink, s), TypeTitle(fam.type))});
      continue;
    }
    if (!last->labels_ok) {
      b.errors.push_back({i, LabelNameProblem(sink, s)});
      continue;
    }
    b.family_of[i] = last->family;
    ++fam.count;
  }
  families_.clear();
  b.keys.last_names = nullptr;
  SortAndDeduplicate(b, families_);
  error_ = CombineErrors(b.errors);
  sorted_ = b.sorted.data();
  // What only the checks and the sort used is freed before the answer is written, so that it
  // does not add to the memory of every scrape in flight; the next gather allocates it again,
  // once, at its own size.
  b.keys = SortScratch();
  std::vector<uint32_t>().swap(b.family_of);
}

}  // namespace marlquist::platform::expo
