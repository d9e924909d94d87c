// Decoding of statistics documents of 10, 1,000 and 10,000 streams (5 clients each): expat
// alone with no handlers and with empty ones, whole and in pieces (the floors), our decoder on
// the whole body and in the pieces libcurl hands over (the scrape's engine, then expat and our
// scanner side by side), the bare fetch of the document from a
// loopback server, a whole collect (fetch, decode while receiving, samples), and a whole scrape
// in the process (collect, gather, text encoding).
//
//   bench_decode                      run the benchmarks
//   bench_decode --generate N [model] print the document of N streams and exit

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <expat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "../tests/unit/support/stub_stat_server.h"
#include "collector/nginx_rtmp_collector.h"
#include "logger/logger.h"
#include "platform/expo/encoder.h"
#include "platform/expo/registry.h"
#include "platform/expo/sample_sink.h"
#include "rtmpstat/stat_decoder.h"
#include "stat_gen.h"

namespace marlquist::bench {
namespace {

const std::string& Document(int streams) {
  static std::map<int, std::string> docs;
  auto it = docs.find(streams);
  if (it == docs.end())
    it = docs.emplace(streams, GenerateStat(streams, 5, StatShape::kReal)).first;
  return it->second;
}

// Expat calling handlers that do nothing: the cost of the callbacks without our decoding.
XML_Parser ParserWithEmptyHandlers() {
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetElementHandler(
      p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
  return p;
}

void BM_ExpatEmptyHandlers(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XML_Parser p = ParserWithEmptyHandlers();
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) {
      state.SkipWithError("expat refused the document");
    }
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// The floor of any expat-based decoder: well-formedness checks with no handler at all.
void BM_ExpatNoHandlers(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) {
      state.SkipWithError("expat refused the document");
    }
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Pieces of the size the fetcher receives. Expat counts lines and columns over every piece
// that is not the last, which a whole document in one call skips.
constexpr size_t kPiece = 128 * 1024;

void BM_ExpatInPieces(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XML_Parser p = ParserWithEmptyHandlers();
    for (size_t i = 0; i < doc.size(); i += kPiece) {
      const std::string_view piece = std::string_view(doc).substr(i, kPiece);
      XML_Parse(p, piece.data(), static_cast<int>(piece.size()), XML_FALSE);
    }
    if (XML_Parse(p, nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
      state.SkipWithError("expat refused the document");
    }
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Decode(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto stat = rtmpstat::DecodeStat(doc);
    if (!stat.ok()) state.SkipWithError(stat.error().message().c_str());
    benchmark::DoNotOptimize(stat);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// With stream details, what stream_details: true costs on top of BM_Decode.
void BM_DecodeDetails(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto stat = rtmpstat::DecodeStat(doc, rtmpstat::Detail::kStreams);
    if (!stat.ok()) state.SkipWithError(stat.error().message().c_str());
    benchmark::DoNotOptimize(stat);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Each engine on its own, whichever the scrape uses: expat, and our scanner held to it.
template <rtmpstat::Engine kEngine>
void BM_DecodeWith(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto stat = rtmpstat::DecodeStat(doc, rtmpstat::Detail::kBasic, kEngine);
    if (!stat.ok()) state.SkipWithError(stat.error().message().c_str());
    benchmark::DoNotOptimize(stat);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

template <rtmpstat::Engine kEngine>
void BM_DecodeInPiecesWith(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rtmpstat::StatDecoder decoder(rtmpstat::Detail::kBasic, kEngine);
    for (size_t i = 0; i < doc.size(); i += kPiece) {
      decoder.Feed(std::string_view(doc).substr(i, kPiece));
    }
    auto stat = decoder.Finish();
    if (!stat.ok()) state.SkipWithError(stat.error().message().c_str());
    benchmark::DoNotOptimize(stat);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// In pieces, as libcurl delivers a body.
void BM_DecodeInPieces(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rtmpstat::StatDecoder decoder;
    for (size_t i = 0; i < doc.size(); i += kPiece) {
      decoder.Feed(std::string_view(doc).substr(i, kPiece));
    }
    auto stat = decoder.Finish();
    if (!stat.ok()) state.SkipWithError(stat.error().message().c_str());
    benchmark::DoNotOptimize(stat);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

testing_support::stub::StubServer& Server(int streams) {
  static std::map<int, std::unique_ptr<testing_support::stub::StubServer>> servers;
  auto& server = servers[streams];
  if (!server) {
    auto reply = testing_support::stub::HttpReply(200, Document(streams));
    auto shared = std::make_shared<const std::string>(std::move(reply.head));
    server = std::make_unique<testing_support::stub::StubServer>([shared](const std::string&) {
      testing_support::stub::StubReply r;
      r.shared = shared;
      return r;
    });
  }
  return *server;
}

// The floor: the same document fetched with libcurl over a kept-alive connection, body dropped.
void BM_BareFetch(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const std::string url = Server(streams).Url("/stat");
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("fetch failed");
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document(streams).size()));
}

// range(1): both opt-in switches on.
void BM_Collect(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool opt_in = state.range(1) != 0;
  collector::NginxRtmpCollector collector(Server(streams).Url("/stat"));
  collector.Enable({opt_in, opt_in});
  platform::expo::SampleSink sink;
  for (auto _ : state) {
    sink.Clear();
    collector.Collect(sink);
    const size_t base = static_cast<size_t>(6 + 5 * streams);
    if (opt_in ? sink.samples().size() <= base : sink.samples().size() != base) {
      state.SkipWithError("wrong number of samples");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document(streams).size()));
}

// A scrape's work inside the process after the fetch's bytes arrive: collect (fetch, decode,
// samples), gather (checks, sort) and the text encoding. range(1): both opt-in switches on.
void BM_Scrape(benchmark::State& state) {
  struct Adapter final : platform::expo::Collector {
    collector::NginxRtmpCollector collector;
    // A wide timeout, so that a run under callgrind still gets the whole document.
    explicit Adapter(std::string url) : collector(std::move(url), std::chrono::minutes(10)) {}
    void Describe(platform::expo::DescSink&) override {}
    void Collect(platform::expo::SampleSink& sink) override { collector.Collect(sink); }
  };
  const int streams = static_cast<int>(state.range(0));
  const bool opt_in = state.range(1) != 0;
  auto adapter = std::make_shared<Adapter>(Server(streams).Url("/stat"));
  adapter->collector.Enable({opt_in, opt_in});
  platform::expo::Registry registry;
  if (!registry.Register(adapter).ok()) state.SkipWithError("register failed");
  std::string body;
  for (auto _ : state) {
    body.clear();
    const platform::expo::Gathered g = registry.Gather();
    if (g.error()) state.SkipWithError(g.error()->message().c_str());
    for (const platform::expo::Family& f : g.families()) {
      platform::expo::AppendTextFamily(g, f, body);
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

#define STREAMS Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_ExpatNoHandlers)->STREAMS;
BENCHMARK(BM_ExpatEmptyHandlers)->STREAMS;
BENCHMARK(BM_ExpatInPieces)->STREAMS;
BENCHMARK(BM_Decode)->STREAMS;
BENCHMARK(BM_DecodeDetails)->STREAMS;
BENCHMARK(BM_DecodeInPieces)->STREAMS;
BENCHMARK(BM_DecodeWith<rtmpstat::Engine::kExpat>)->Name("BM_DecodeExpat")->STREAMS;
BENCHMARK(BM_DecodeWith<rtmpstat::Engine::kScanner>)->Name("BM_DecodeScanner")->STREAMS;
BENCHMARK(BM_DecodeInPiecesWith<rtmpstat::Engine::kExpat>)->Name("BM_DecodeExpatInPieces")->STREAMS;
BENCHMARK(BM_DecodeInPiecesWith<rtmpstat::Engine::kScanner>)
    ->Name("BM_DecodeScannerInPieces")
    ->STREAMS;
BENCHMARK(BM_BareFetch)->STREAMS->UseRealTime();
BENCHMARK(BM_Collect)
    ->ArgsProduct({{10, 1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Scrape)
    ->ArgsProduct({{10, 1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace marlquist::bench

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--generate") == 0) {
    const bool model = argc >= 4 && std::strcmp(argv[3], "model") == 0;
    const std::string doc = marlquist::bench::GenerateStat(
        std::atoi(argv[2]), 5,
        model ? marlquist::bench::StatShape::kModel : marlquist::bench::StatShape::kReal);
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    return 0;
  }
  marlquist::logger::SetThreshold(marlquist::logger::Level::kError);  // no HTTPS warning per fetch
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
