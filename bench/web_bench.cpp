// The cost of basic auth per request: a check answered by the cache of successes, and one
// bcrypt run at cost 10 (what `htpasswd -nBC 10` makes), which a cache miss pays.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "platform/web/basic_auth.h"

namespace web = marlquist::platform::web;

namespace {

// alice / secret, made with `htpasswd -nbBC 10 alice secret`.
constexpr const char* kCost10 = "$2y$10$QF0Fv7GAsGy5E1cqmqPqPuCb6t116PMK71.4nnc7kbpJxX0/tLmAK";

const std::map<std::string, std::string, std::less<>>& Users() {
  static const std::map<std::string, std::string, std::less<>> users{{"alice", kCost10}};
  return users;
}

void BM_CheckWarmCache(benchmark::State& state) {
  web::BasicAuthChecker checker;
  const web::Credentials creds{"alice", "secret"};
  if (!checker.Check(Users(), creds)) state.SkipWithError("the hash does not match");
  for (auto _ : state) benchmark::DoNotOptimize(checker.Check(Users(), creds));
  state.counters["bcrypt_runs"] = static_cast<double>(checker.BcryptRuns());
}
BENCHMARK(BM_CheckWarmCache);

void BM_HeaderAndCheckWarmCache(benchmark::State& state) {
  web::BasicAuthChecker checker;
  (void)checker.Check(Users(), {"alice", "secret"});
  for (auto _ : state) {
    auto creds = web::ParseBasicAuthorization("Basic YWxpY2U6c2VjcmV0");
    benchmark::DoNotOptimize(checker.Check(Users(), *creds));
  }
}
BENCHMARK(BM_HeaderAndCheckWarmCache);

void BM_BcryptCost10(benchmark::State& state) {
  web::BasicAuthChecker uncached(0);
  const web::Credentials creds{"alice", "secret"};
  for (auto _ : state) benchmark::DoNotOptimize(uncached.Check(Users(), creds));
}
BENCHMARK(BM_BcryptCost10)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
