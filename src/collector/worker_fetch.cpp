/*
 * FetchWorkers runs one Round on up to kMaxParallelFetches threads, the calling thread among them.
 * Each thread takes tickets from a shared budget and fetches with the time left before a common
 * deadline. Keep holds only the first document of each pid and sets the stop flag once the
 * expected number of distinct documents is reached. Fail keeps the first error and also stops the
 * round. After every thread is joined, Finish returns that error or the merged documents.
 */
#include "collector/worker_fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "collector/fetch_stat.h"
#include "logger/logger.h"

namespace marlquist::collector {

using platform::base::Error;
using platform::base::Result;

int NginxWorkersSetting(int64_t configured) {
  // Values 1 to 64 pass through. Zero, negatives and anything above 64 log an error and give 1.
  if (configured >= 1 && configured <= kMaxNginxWorkers) return static_cast<int>(configured);
  MQ_ERRORF(
      "nginx_workers must be between 1 and {} (the number of NGINX worker processes), not {}; "
      "using 1",
      kMaxNginxWorkers, configured);
  return 1;
}

namespace {

// What the fetching threads share; every field but the counters is guarded by `mu`.
class Round {
 public:
  // The budget scales with the workers: 3 workers allow 24 fetches.
  Round(const fetch::StatFetcher& fetcher, rtmpstat::Detail detail, int workers,
        std::chrono::steady_clock::time_point deadline)
      : fetcher_(fetcher),
        detail_(detail),
        workers_(workers),
        budget_(workers * kFetchesPerWorker),
        deadline_(deadline) {}

  // One fetching thread's loop; returns when the round is over. Never throws.
  void Run() noexcept {
    try {
      while (!stop_.load(std::memory_order_acquire)) {
        // fetch_add returns the earlier count, so tickets 0 to budget-1 each allow one fetch.
        // Later callers see the budget spent and return, even though the counter keeps rising.
        if (tickets_.fetch_add(1, std::memory_order_relaxed) >= budget_) return;
        // Each fetch is limited to the time left, so a fetch started late cannot run past the
        // round's deadline.
        const auto left = deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        // Unlike `tickets_`, this counts only the fetches actually started, the figure Finish
        // reports.
        fetches_.fetch_add(1, std::memory_order_relaxed);
        Keep(FetchStat(fetcher_, detail_ | rtmpstat::Detail::kWorkers,
                       std::chrono::duration_cast<platform::base::Duration>(left)));
      }
    } catch (const std::exception& e) {
      // Turning exceptions into a kErrFetchRequest error keeps Run noexcept and stops the other
      // threads like any other failure.
      Fail(Error(fmt::format("failed to fetch stat data from {}: {}", fetcher_.url(), e.what()),
                 fetch::kErrFetchRequest));
    } catch (...) {
      Fail(Error(fmt::format("failed to fetch stat data from {}", fetcher_.url()),
                 fetch::kErrFetchRequest));
    }
  }

  Result<WorkerFetch> Finish() {
    // An error wins even when some documents were already held.
    if (error_) return std::move(*error_);
    // With no error and no document, no fetch finished before the deadline or the budget ran out.
    if (docs_.empty()) {
      return Error(fmt::format("failed to fetch stat data from {}: no answer within the time limit",
                               fetcher_.url()),
                   fetch::kErrFetchRequest);
    }
    WorkerFetch out;
    out.Merged = MergeWorkers(std::move(docs_));
    out.Fetches = fetches_.load(std::memory_order_relaxed);
    return out;
  }

 private:
  void Keep(Result<rtmpstat::RtmpStat> stat) {
    // A fetch or decode error ends the whole round.
    if (!stat.ok()) {
      Fail(std::move(stat.error()));
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    const std::optional<int64_t> pid = stat->Pid;
    bool fresh = false;
    if (pid) {
      // A repeated pid is dropped. With 2 workers, answers from pids 100, 100 and 200 keep two
      // documents, and the round stops at the second.
      fresh = std::find(pids_.begin(), pids_.end(), *pid) == pids_.end();
      if (fresh) pids_.push_back(*pid);
    } else {
      fresh = !unnamed_;  // documents without a pid cannot be told apart
      unnamed_ = true;
    }
    // Fetches already in flight when the round stops still finish, and a new pid among them is
    // still kept.
    if (!fresh) return;
    docs_.push_back(std::move(*stat));
    if (static_cast<int>(docs_.size()) >= workers_) stop_.store(true, std::memory_order_release);
  }

  void Fail(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first error is kept; later ones are discarded.
    if (!error_) error_ = std::move(e);
    stop_.store(true, std::memory_order_release);
  }

  const fetch::StatFetcher& fetcher_;
  const rtmpstat::Detail detail_;
  const int workers_;
  const int budget_;
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<int> tickets_{0};
  std::atomic<int> fetches_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<rtmpstat::RtmpStat> docs_;
  std::vector<int64_t> pids_;
  bool unnamed_ = false;
  std::optional<Error> error_;
};

}  // namespace

Result<WorkerFetch> FetchWorkers(const fetch::StatFetcher& fetcher, rtmpstat::Detail detail,
                                 int workers, platform::base::Duration limit) {
  // One deadline for the whole round, shared by every thread.
  Round round(fetcher, detail, workers, std::chrono::steady_clock::now() + limit);
  std::vector<std::thread> threads;
  // 2 workers run 2 loops (one new thread plus the caller); 10 workers run 4.
  const int parallel = std::min(workers, kMaxParallelFetches);
  for (int i = 1; i < parallel; ++i) {
    try {
      threads.emplace_back([&round] { round.Run(); });
    } catch (const std::system_error&) {
      break;  // fewer threads: the calling thread's loop takes the remaining fetches
    }
  }
  // The calling thread runs a loop too, so the round proceeds even if no thread could be started.
  round.Run();
  // The threads hold a reference to `round`, a local, so all are joined before Finish reads its
  // state.
  for (std::thread& t : threads) t.join();
  return round.Finish();
}

}  // namespace marlquist::collector
