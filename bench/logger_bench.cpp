// Cost of a log line: a message below the threshold, a formatted line into the rotating file
// (one clock reading and one write call), and the rate limiter's take.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "logger/template_formatter.h"

namespace {

using namespace std::chrono_literals;
using marlquist::logger::Level;

void BM_BelowThreshold(benchmark::State& state) {
  marlquist::logger::SetThreshold(Level::kInfo);
  for (auto _ : state) MQ_DEBUGF("not composed {} {}", 42, std::string_view("text"));
}
BENCHMARK(BM_BelowThreshold);

void BM_TemplateFormat(benchmark::State& state) {
  marlquist::logger::TemplateFormatter f;
  const marlquist::logger::Entry e{std::chrono::system_clock::now(),
                                   Level::kInfo,
                                   "Server is running on 127.0.0.1:8080",
                                   {__FILE__, __LINE__}};
  std::string line;
  for (auto _ : state) {
    line.clear();
    f.Format(e, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_TemplateFormat);

// Whole lines through the logger into the file; `range(0)` is the rotation size in bytes.
void BM_LogToFile(benchmark::State& state) {
  char tmpl[] = "/tmp/mq-bench-log-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string base = std::string(tmpl) + "/bench.log";
  marlquist::logger::Init(marlquist::logger::NewFileRotator(base, state.range(0), 168h), "info");
  for (auto _ : state) MQ_INFOF("scrape {} answered in {}", 12345, "1.2ms");
  marlquist::logger::SetOutput(nullptr);
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_LogToFile)->Arg(10'000'000)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
