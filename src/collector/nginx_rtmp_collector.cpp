/*
 * Turns the NGINX-RTMP statistics page into metric samples, one scrape per Collect call.
 * CollectWithin takes one of two paths: with at most one worker it makes a single FetchStat
 * through fetcher_ and checks the reporting pid, and with more it runs CollectWorkers, which uses
 * a separate fetcher and a merged round of fetches. Both paths record their outcome with Remember,
 * under last_mu_, so that Ready can answer from the last scrape. Both also record the exporter's
 * own scrape figures when that switch is on, and end in Send. Enable sets workers_ and creates
 * fresh_fetcher_ in the same call, so the worker path runs only once that fetcher exists.
 */
#include "collector/nginx_rtmp_collector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "collector/worker_fetch.h"
#include "fetch/redacted_url.h"
#include "logger/logger.h"

namespace marlquist::collector {

// Delegates with default fetch options and an empty target.
NginxRtmpCollector::NginxRtmpCollector(std::string stat_url, platform::base::Duration timeout)
    : NginxRtmpCollector(std::move(stat_url), fetch::FetchOptions(), std::string(), timeout) {}

// Only the per-stream metrics carry labels; Send fills the "type" label of stream_bandwidth_ with
// in, out, audio or video. timeout_ is kept to build the fresh fetcher and to cap a worker round.
NginxRtmpCollector::NginxRtmpCollector(std::string stat_url, fetch::FetchOptions options,
                                       std::string target, platform::base::Duration timeout)
    : uptime_("nginx_rtmp_uptime_seconds", "Uptime of the NGINX-RTMP server in seconds", {}),
      naccepted_("nginx_rtmp_accepted_connections_total", "Total number of accepted connections",
                 {}),
      bw_in_("nginx_rtmp_bandwidth_in_bytes_per_second", "Incoming bandwidth in bytes per second",
             {}),
      bytes_in_("nginx_rtmp_bytes_in_total", "Total incoming bytes", {}),
      bw_out_("nginx_rtmp_bandwidth_out_bytes_per_second", "Outgoing bandwidth in bytes per second",
              {}),
      bytes_out_("nginx_rtmp_bytes_out_total", "Total outgoing bytes", {}),
      clients_("nginx_rtmp_clients", "Number of clients connected to each stream",
               {"application", "stream"}),
      stream_bandwidth_("nginx_rtmp_stream_bandwidth_bytes_per_second",
                        "Bandwidth usage for each stream", {"application", "stream", "type"}),
      scrape_figures_(std::move(target)),
      fetcher_(std::move(stat_url), std::move(options), timeout),
      timeout_(timeout),
      workers_seen_("nginx_rtmp_workers_seen",
                    "NGINX worker processes whose statistics this scrape merged (nginx_workers "
                    "when all answered)",
                    {}) {}

// The two switches are atomics read on every scrape; workers_ is a plain field. The
// fresh-connection fetcher is created once, the first time more than one worker is configured, for
// the same URL and timeout. Its own plain-text warning is off because CollectWorkers warns once
// per scrape.
void NginxRtmpCollector::Enable(CollectorSwitches switches) {
  exporter_metrics_.store(switches.ExporterMetrics, std::memory_order_relaxed);
  stream_details_.store(switches.StreamDetails, std::memory_order_relaxed);
  workers_ = NginxWorkersSetting(switches.NginxWorkers);
  if (workers_ > 1 && !fresh_fetcher_) {
    fetch::FetchOptions fresh;
    fresh.fresh_connection = true;
    fresh.warn_plain = false;
    fresh_fetcher_ = std::make_unique<fetch::StatFetcher>(fetcher_.url(), fresh, timeout_);
  }
}

// exchange stores this pid and returns the previous one. Only two known, differing pids warn: 101
// then 102 warns, 101 then 101 does not, and a previous value of 0 never does.
void NginxRtmpCollector::NotePid(const RtmpStat& stat) {
  if (!stat.Pid) return;
  const int64_t before = last_pid_.exchange(*stat.Pid, std::memory_order_relaxed);
  if (before == 0 || before == *stat.Pid) return;
  MQ_WARNF(
      "NGINX-RTMP statistics came from worker pid {} after worker pid {}: each NGINX worker "
      "reports only its own streams and clients, so these figures are partial; see \"NGINX with "
      "several workers\" in the README (nginx_workers)",
      *stat.Pid, before);
}

namespace {

// One write per line so that concurrent scrapes do not interleave their lines.
void PrintFetchError(const platform::base::Error& error) {
  // Flushed at once so that the line is out before the next scrape writes.
  const std::string line = fmt::format("Error fetching NGINX-RTMP status: {}\n", error.message());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void NginxRtmpCollector::CollectWorkers(int workers, Detail detail, bool own,
                                        platform::base::Duration limit,
                                        platform::expo::SampleSink& sink) {
  // One warning per scrape, not one per fetch of the round.
  fresh_fetcher_->WarnIfPlain();
  const auto start = std::chrono::steady_clock::now();
  // The round gets the smaller of the scrape's limit and the collector's timeout: a 10 s limit
  // with a 5 s timeout gives 5 s.
  platform::base::Result<WorkerFetch> got =
      FetchWorkers(*fresh_fetcher_, detail, workers, std::min(limit, timeout_));
  // Remembered before anything else, so Ready sees this round even when it failed.
  Remember(got.ok() ? nullptr : &got.error());
  if (own) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Scrape figures are recorded for a failure too, with the elapsed seconds; workers_seen_ is
    // sent only for a merged result.
    scrape_figures_.Record(got.ok() ? nullptr : &got.error(), took.count(), sink);
    if (got.ok()) workers_seen_.collect(sink, static_cast<double>(got->Merged.Workers));
  }
  if (!got.ok()) {
    PrintFetchError(got.error());
    return;
  }
  // A partial merge is still sent after the warning, with the pids that did answer.
  if (got->Merged.Workers < workers) {
    MQ_WARNF(
        "{} of {} NGINX workers answered within {} fetches (pids {}): the streams of the others "
        "are missing from this scrape; the statistics server needs `listen ... reuseport;`",
        got->Merged.Workers, workers, got->Fetches, fmt::join(got->Merged.Pids, ", "));
  }
  Send(got->Merged.Stat, sink);
}

// A plain scrape is held to the collector's own timeout.
void NginxRtmpCollector::Collect(platform::expo::SampleSink& sink) {
  CollectWithin(sink, timeout_);
}

namespace {

// The reason goes to whoever asks /-/ready: the URL in it loses its password.
platform::base::Error Shown(const platform::base::Error& error, const std::string& url) {
  // When redaction leaves the URL unchanged, the error is returned as it is. Otherwise each
  // occurrence of the full URL is replaced, and the search resumes after the inserted text, so a
  // replacement is never scanned again. The error code is kept.
  const std::string redacted = fetch::RedactedUrl(url);
  if (redacted == url) return error;
  std::string message = error.message();
  for (size_t at = message.find(url); at != std::string::npos;
       at = message.find(url, at + redacted.size())) {
    message.replace(at, url.size(), redacted);
  }
  return platform::base::Error(std::move(message), error.code());
}

}  // namespace

platform::base::Status NginxRtmpCollector::Ready() {
  {
    // The lock covers only this read, so the fetch below runs without holding last_mu_.
    const std::lock_guard lock(last_mu_);
    // Once any scrape or earlier Ready has fetched, the remembered outcome answers without another
    // fetch.
    if (fetched_) {
      if (last_error_) return Shown(*last_error_, statURL());
      return {};
    }
  }
  // Before the first fetch, Ready fetches the basic page itself and remembers the result for later
  // calls.
  platform::base::Result<RtmpStat> stat = fetchStatData(Detail::kBasic);
  Remember(stat.ok() ? nullptr : &stat.error());
  if (!stat.ok()) return Shown(stat.error(), statURL());
  return {};
}

// Marks that a fetch has happened, and keeps a copy of its error or clears the old one on success.
void NginxRtmpCollector::Remember(const platform::base::Error* failure) {
  const std::lock_guard lock(last_mu_);
  fetched_ = true;
  if (failure == nullptr) {
    last_error_.reset();
  } else {
    last_error_ = *failure;
  }
}

void NginxRtmpCollector::CollectWithin(platform::expo::SampleSink& sink,
                                       platform::base::Duration limit) {
  // Both switches are read once, so a scrape that Enable changes midway still uses one consistent
  // setting.
  const bool own = exporter_metrics_.load(std::memory_order_relaxed);
  const Detail detail =
      stream_details_.load(std::memory_order_relaxed) ? Detail::kStreams : Detail::kBasic;
  if (workers_ > 1) {
    CollectWorkers(workers_, detail, own, limit, sink);
    return;
  }
  // The clock is read only when the exporter's own figures are wanted.
  const auto start =
      own ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  platform::base::Result<RtmpStat> stat = FetchStat(fetcher_, detail, limit);
  Remember(stat.ok() ? nullptr : &stat.error());
  if (own) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    scrape_figures_.Record(stat.ok() ? nullptr : &stat.error(), took.count(), sink);
  }
  if (!stat.ok()) {
    PrintFetchError(stat.error());
    return;
  }
  // Only the single-fetch path checks the pid; the worker round reports its merged pids itself.
  NotePid(*stat);
  Send(*stat, sink);
}

// Every value goes out through collect as a gauge. Each active stream adds one clients sample and
// four bandwidth samples, plus its detail figures when the page carried them. Application figures
// are sent last, once per scrape.
void NginxRtmpCollector::Send(const RtmpStat& stat, platform::expo::SampleSink& sink) const {
  uptime_.collect(sink, static_cast<double>(stat.Uptime));
  naccepted_.collect(sink, static_cast<double>(stat.Naccepted));
  bw_in_.collect(sink, static_cast<double>(stat.BwIn));
  bytes_in_.collect(sink, static_cast<double>(stat.BytesIn));
  bw_out_.collect(sink, static_cast<double>(stat.BwOut));
  bytes_out_.collect(sink, static_cast<double>(stat.BytesOut));
  ForEachActiveStream(stat, [&](const ApplicationStat& app, const StreamStat& s) {
    clients_.collect(sink, static_cast<double>(s.Clients), app.Name, s.Name);
    stream_bandwidth_.collect(sink, static_cast<double>(s.BwIn), app.Name, s.Name, "in");
    stream_bandwidth_.collect(sink, static_cast<double>(s.BwOut), app.Name, s.Name, "out");
    stream_bandwidth_.collect(sink, static_cast<double>(s.BwAudio), app.Name, s.Name, "audio");
    stream_bandwidth_.collect(sink, static_cast<double>(s.BwVideo), app.Name, s.Name, "video");
    if (s.Details) stream_figures_.SendStream(app.Name, s, sink);
  });
  stream_figures_.SendApplications(stat, sink);
}

std::shared_ptr<NginxRtmpCollector> NewNginxRtmpCollector(std::string stat_url) {
  return std::make_shared<NginxRtmpCollector>(std::move(stat_url));
}

}  // namespace marlquist::collector
