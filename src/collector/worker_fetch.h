#pragma once
// Reads the statistics page of every NGINX worker in one scrape. A worker answers only the
// connections it accepts, so the page is fetched over fresh connections, several at a time,
// until documents from the expected number of distinct pids are held or the fetch budget or the
// time limit runs out; the documents are then merged.

#include "collector/worker_merge.h"
#include "fetch/fetcher.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "rtmpstat/stat_decoder.h"

namespace marlquist::collector {

// The `nginx_workers` setting's bounds. Beyond 64 a scrape would open hundreds of connections
// (see kFetchesPerWorker) for a server no statistics page describes well anyway.
inline constexpr int kMaxNginxWorkers = 64;
// The fetch budget is this many fetches per expected worker. The kernel spreads the fresh
// connections of a `reuseport` listener evenly at random, so the chance that one of N workers
// gets none of 8N fetches is below N * e^-8: 0.0002 for 3 workers, 0.02 for 64.
inline constexpr int kFetchesPerWorker = 8;
// Fetches in flight at once, each on its own thread for the length of the scrape.
inline constexpr int kMaxParallelFetches = 4;

// The value of the setting to use: `configured` when within 1..kMaxNginxWorkers, otherwise 1,
// with an error logged that says why.
int NginxWorkersSetting(int64_t configured);

struct WorkerFetch {
  MergedStat Merged;
  int Fetches = 0;  // fetches made
};

// Fetches with `fetcher` (which opens a fresh connection for each fetch) until `workers`
// distinct pids have answered, at most kFetchesPerWorker * workers times and within `limit`.
// The threads it starts are joined before it returns. Errors: the first fetch or decode error
// of any fetch (see FetchStat), which ends the others; a scrape with no document at all because
// the time ran out is a kErrFetchRequest error.
platform::base::Result<WorkerFetch> FetchWorkers(const fetch::StatFetcher& fetcher,
                                                 rtmpstat::Detail detail, int workers,
                                                 platform::base::Duration limit);

}  // namespace marlquist::collector
