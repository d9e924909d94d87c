#pragma once
// The source of every nginx_rtmp_ metric: on each Collect it fetches the statistics page once,
// decodes it and sends six server-wide gauges and five gauges per active stream; when switched
// on, also its own figures about the fetch and each stream's details.
//
// Created once at start-up and immutable afterwards (the descriptors and the URL) but for the
// switches, which are set during set-up and read atomically; Collect may run on several
// gathering threads at once, each with its own fetch and record.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collector/base_metrics.h"
#include "collector/fetch_stat.h"
#include "collector/scrape_figures.h"
#include "collector/stream_figures.h"
#include "exporter/metric.h"
#include "fetch/fetcher.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "rtmpstat/stat.h"

namespace marlquist::collector {

using rtmpstat::Detail;
using rtmpstat::RtmpStat;

// What the collector sends beyond the default families; both off by default.
struct CollectorSwitches {
  bool ExporterMetrics = false;  // nginx_rtmp_up, the scrape duration and failures by cause
  bool StreamDetails = false;    // each stream's details and each application's clients
  // NGINX's worker processes: above 1, every scrape reads and merges each worker's page.
  int64_t NginxWorkers = 1;
};

class NginxRtmpCollector final : public exporter::Metric {
 public:
  explicit NginxRtmpCollector(std::string stat_url,
                              platform::base::Duration timeout = fetch::kFetchTimeout);
  // A probe target's collector: its page fetched with `options`, its failure counts labelled
  // with target="<target>" (no label when empty).
  NginxRtmpCollector(std::string stat_url, fetch::FetchOptions options, std::string target,
                     platform::base::Duration timeout = fetch::kFetchTimeout);

  // Called during set-up, before the first scrape. A number of workers out of bounds is logged
  // and taken as 1.
  void Enable(CollectorSwitches switches);

  // On a failed fetch prints "Error fetching NGINX-RTMP status: <error>" on standard output and
  // sends nothing but, with exporter metrics on, the figures about the fetch.
  void Collect(platform::expo::SampleSink& sink) override;
  // The same with the fetch held to `limit` (or the fetcher's own limit when smaller).
  void CollectWithin(platform::expo::SampleSink& sink, platform::base::Duration limit);

  // None when the last fetch that ended succeeded, otherwise its error. With no fetch ended
  // yet, fetches once (without stream details and without the scrape figures) to find out.
  // The error names the statistics URL without its password.
  platform::base::Status Ready();

  // Fetches and decodes the statistics page, with the stream details when asked; see
  // StatFetcher::Fetch for the errors.
  platform::base::Result<RtmpStat> fetchStatData(Detail detail = Detail::kBasic) const {
    return FetchStat(fetcher_, detail);
  }

  // Sends the samples of one decoded document: 6 + 5 per active stream, and the details of the
  // streams and applications that were decoded with them.
  void Send(const RtmpStat& stat, platform::expo::SampleSink& sink) const;

  const std::string& statURL() const { return fetcher_.url(); }

 private:
  // A scrape with several workers: fetch every worker's page, merge, send.
  void CollectWorkers(int workers, Detail detail, bool own, platform::base::Duration limit,
                      platform::expo::SampleSink& sink);
  // Warns once per change of the worker that answers a single-fetch scrape.
  void NotePid(const RtmpStat& stat);
  // Keeps the outcome of a scrape's fetch for Ready: `failure`, or nullptr after a success.
  void Remember(const platform::base::Error* failure);

  // The descriptor table, in its fixed order.
  const baseMetrics uptime_;
  const baseMetrics naccepted_;
  const baseMetrics bw_in_;
  const baseMetrics bytes_in_;
  const baseMetrics bw_out_;
  const baseMetrics bytes_out_;
  const baseMetrics clients_;
  const baseMetrics stream_bandwidth_;
  const StreamFigures stream_figures_;
  ScrapeFigures scrape_figures_;
  std::atomic<bool> exporter_metrics_{false};
  std::atomic<bool> stream_details_{false};
  fetch::StatFetcher fetcher_;
  const platform::base::Duration timeout_;
  const baseMetrics workers_seen_;
  // The pid of the latest document of a single-fetch scrape; 0 before any.
  std::atomic<int64_t> last_pid_{0};
  // Set by Enable, before any scrape: the workers to read, and with several, a fetcher of its
  // own whose handles open a fresh connection for every fetch.
  int workers_ = 1;
  std::unique_ptr<fetch::StatFetcher> fresh_fetcher_;
  // The outcome of the last fetch that ended, for Ready.
  std::mutex last_mu_;
  bool fetched_ = false;
  std::optional<platform::base::Error> last_error_;
};

std::shared_ptr<NginxRtmpCollector> NewNginxRtmpCollector(std::string stat_url);

}  // namespace marlquist::collector
