// Gather and encode of a big server's scrape: 10,000 active streams in 10 applications give
// 6 + 5 * 10,000 = 50,006 gauge samples (clients with two labels, stream bandwidth with three).
// Reports samples per second, body bytes per sample and heap allocations per sample; the
// compression cases also the text they take in per second, at 10, 1,000 and 10,000 streams.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/expo/encoder.h"
#include "platform/expo/registry.h"

// Counting replacements of the global allocation functions; GCC cannot see that the matching
// operator new below uses malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts calls to the replaced operator new across the process. Each benchmark reads it before and
// after its timed loop and reports the difference, so warm-up allocations stay out. Only the total
// is read, which is why relaxed ordering is enough.
std::atomic<uint64_t> g_allocs{0};

}  // namespace

// Counts the call, then takes memory from malloc. A zero-byte request asks malloc for one byte so
// that a usable pointer comes back. When malloc fails it throws std::bad_alloc, as operator new
// must. The default array form forwards here, so array allocations are counted too.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both delete forms return memory to free, matching the malloc above. The sized form ignores the
// size.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

namespace expo = marlquist::platform::expo;
using V = std::vector<std::string_view>;

constexpr int kStreams = 10'000;
// Six server gauges, then one client gauge and four bandwidth gauges per stream, the same count
// Collect emits. Report divides by this constant whatever the registry holds.
constexpr int kSamples = 6 + 5 * kStreams;

// Sends what the statistics collector sends for the generated server, in document order.
class BigServer final : public expo::Collector {
 public:
  // A xorshift step per stream makes names and values identical on every run. Stream i goes to
  // application live0 to live9 by i % 10. Clients fall in 0 to 49, and bandwidth is a multiple of
  // 8.
  explicit BigServer(int streams = kStreams) {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < streams; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // names in no particular order
      streams_.push_back({"live" + std::to_string(i % 10), "cam-" + std::to_string(x % 1000000007),
                          static_cast<double>(x % 50), static_cast<double>(x % 900001) * 8});
    }
  }
  void Describe(expo::DescSink&) override {}
  // Emits the six unlabeled server gauges first. Then, for each stream, it emits the client count
  // with application and stream labels, and four bandwidth gauges that add a type label. Bandwidth
  // is bw + t, so the four values differ.
  void Collect(expo::SampleSink& s) override {
    s.AddGauge(uptime_, 86400, {});
    s.AddGauge(accepted_, 123456, {});
    s.AddGauge(bw_in_, 987654321, {});
    s.AddGauge(bytes_in_, 1.5e12, {});
    s.AddGauge(bw_out_, 123456789, {});
    s.AddGauge(bytes_out_, 3.25e12, {});
    for (const Stream& st : streams_) {
      const std::string_view app = st.app, name = st.name;
      const std::string_view two[] = {app, name};
      s.AddGauge(clients_, st.clients, two);
      static constexpr std::string_view kTypes[] = {"in", "out", "audio", "video"};
      for (int t = 0; t < 4; ++t) {
        const std::string_view three[] = {app, name, kTypes[t]};
        s.AddGauge(bw_, st.bw + t, three);
      }
    }
  }

 private:
  struct Stream {
    std::string app, name;
    double clients, bw;
  };
  std::vector<Stream> streams_;
  expo::Desc uptime_{"nginx_rtmp_uptime_seconds", "Uptime of the NGINX-RTMP server in seconds", {}};
  expo::Desc accepted_{
      "nginx_rtmp_accepted_connections_total", "Total number of accepted connections", {}};
  expo::Desc bw_in_{
      "nginx_rtmp_bandwidth_in_bytes_per_second", "Incoming bandwidth in bytes per second", {}};
  expo::Desc bytes_in_{"nginx_rtmp_bytes_in_total", "Total incoming bytes", {}};
  expo::Desc bw_out_{
      "nginx_rtmp_bandwidth_out_bytes_per_second", "Outgoing bandwidth in bytes per second", {}};
  expo::Desc bytes_out_{"nginx_rtmp_bytes_out_total", "Total outgoing bytes", {}};
  // These label names must line up with the two and three label values passed in Collect.
  expo::Desc clients_{"nginx_rtmp_clients",
                      "Number of clients connected to each stream",
                      {"application", "stream"}};
  expo::Desc bw_{"nginx_rtmp_stream_bandwidth_bytes_per_second",
                 "Bandwidth usage for each stream",
                 {"application", "stream", "type"}};
};

// Built on first use and never freed. Every gather benchmark shares one BigServer of kStreams
// streams, generated once outside any timed loop. A failed Register is ignored.
expo::Registry& Reg() {
  static expo::Registry* reg = [] {
    auto* r = new expo::Registry();
    (void)r->Register(std::make_shared<BigServer>());
    return r;
  }();
  return *reg;
}

// Divides by iterations and by kSamples: 100 iterations with 5,000,600 allocations give 5,000,600
// / 100 / 50,006 = 1 allocation per sample. The body size comes from the last iteration.
void Report(benchmark::State& state, size_t body_bytes, uint64_t allocs) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
  state.counters["bytes/sample"] = static_cast<double>(body_bytes) / kSamples;
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
  state.counters["allocs/sample"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations()) / kSamples;
}

// One untimed gather and encode first lets the body reach its full capacity, and counting starts
// only after it. Each timed round clears the body, which keeps its capacity, gathers afresh and
// encodes through a new writer.
void GatherEncode(benchmark::State& state, expo::FormatKind kind, expo::Encoding enc) {
  std::string body;
  {  // warm the pools and the body's capacity
    const expo::Gathered g = Reg().Gather();
    auto w = expo::NewBodyWriter(enc, body);
    (void)expo::Encode(g, kind, *w);
  }
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    body.clear();
    const expo::Gathered g = Reg().Gather();
    if (g.error()) state.SkipWithError(g.error()->message().c_str());
    auto w = expo::NewBodyWriter(enc, body);
    if (!expo::Encode(g, kind, *w).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(body.data());
  }
  Report(state, body.size(), g_allocs.load() - before);
}

void BM_GatherText(benchmark::State& s) {
  GatherEncode(s, expo::FormatKind::kText, expo::Encoding::kIdentity);
}
void BM_GatherDelimited(benchmark::State& s) {
  GatherEncode(s, expo::FormatKind::kProtoDelimited, expo::Encoding::kIdentity);
}
void BM_GatherProtoText(benchmark::State& s) {
  GatherEncode(s, expo::FormatKind::kProtoText, expo::Encoding::kIdentity);
}
void BM_GatherProtoCompactText(benchmark::State& s) {
  GatherEncode(s, expo::FormatKind::kProtoCompactText, expo::Encoding::kIdentity);
}
void BM_GatherTextGzip(benchmark::State& s) {
  GatherEncode(s, expo::FormatKind::kText, expo::Encoding::kGzip);
}
void BM_GatherTextZstd(benchmark::State& s) {
  GatherEncode(s, expo::FormatKind::kText, expo::Encoding::kZstd);
}

// The gather alone, and the text encoder alone over one gather.
void BM_GatherOnly(benchmark::State& state) {
  { const expo::Gathered warm = Reg().Gather(); }
  // Counted from after the warm gather, so the figure is what each later gather allocates.
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    const expo::Gathered g = Reg().Gather();
    benchmark::DoNotOptimize(g.families().data());
  }
  Report(state, 0, g_allocs.load() - before);
}

// One gather is kept outside the loop, and one untimed encode grows the output to its final size.
// The loop then measures only the text encoder.
void BM_EncodeTextOnly(benchmark::State& state) {
  const expo::Gathered g = Reg().Gather();
  std::string out;
  for (const expo::Family& f : g.families()) expo::AppendTextFamily(g, f, out);
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    out.clear();
    for (const expo::Family& f : g.families()) expo::AppendTextFamily(g, f, out);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, out.size(), g_allocs.load() - before);
}

// Compression alone: the text answer of state.range(0) streams through a compressing writer.
// Bytes per second are those of the text taken in.
void CompressText(benchmark::State& state, expo::Encoding enc) {
  // Uses a registry of its own, sized by range(0), instead of the shared one. The text is built
  // once, so each round times only the compressing writer.
  expo::Registry reg;
  (void)reg.Register(std::make_shared<BigServer>(static_cast<int>(state.range(0))));
  std::string text;
  {
    const expo::Gathered g = reg.Gather();
    for (const expo::Family& f : g.families()) expo::AppendTextFamily(g, f, text);
  }
  std::string body;
  for (auto _ : state) {
    body.clear();
    auto w = expo::NewBodyWriter(enc, body);
    // A writer that hands out its target string takes the text by a plain append; otherwise the
    // text goes through Write. Close is called every round to end the stream.
    if (std::string* direct = w->Direct()) {
      direct->append(text);
    } else if (!w->Write(text).ok()) {
      state.SkipWithError("write failed");
    }
    if (!w->Close().ok()) state.SkipWithError("close failed");
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
void BM_CompressGzip(benchmark::State& s) {
  CompressText(s, expo::Encoding::kGzip);
}
void BM_CompressZstd(benchmark::State& s) {
  CompressText(s, expo::Encoding::kZstd);
}

BENCHMARK(BM_GatherText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherDelimited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherProtoText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherProtoCompactText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherTextGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherTextZstd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTextOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressGzip)->Arg(10)->Arg(1'000)->Arg(kStreams)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressZstd)->Arg(10)->Arg(1'000)->Arg(kStreams)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
