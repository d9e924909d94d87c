#pragma once
// The source of every nginx_rtmp_ metric: on each Collect it fetches the statistics page once,
// decodes it and sends six server-wide gauges and five gauges per active stream.
//
// Created once at start-up and immutable afterwards (the descriptors and the URL); Collect may
// run on several gathering threads at once, each with its own fetch and record.

#include <memory>
#include <string>

#include "exporter/metric.h"
#include "metrics/base_metrics.h"
#include "metrics/stat.h"
#include "metrics/stat_fetcher.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace marlquist::metrics {

class NginxRtmpCollector final : public exporter::Metric {
 public:
  explicit NginxRtmpCollector(std::string stat_url,
                              platform::base::Duration timeout = kFetchTimeout);

  // On a failed fetch prints "Error fetching NGINX-RTMP status: <error>" on standard output and
  // sends nothing.
  void Collect(platform::expo::SampleSink& sink) override;

  // Fetches and decodes the statistics page; see StatFetcher::Fetch for the errors.
  platform::base::Result<RtmpStat> fetchStatData() const { return fetcher_.Fetch(); }

  // Sends the samples of one decoded document: 6 + 5 per active stream.
  void Send(const RtmpStat& stat, platform::expo::SampleSink& sink) const;

  const std::string& statURL() const { return fetcher_.url(); }

 private:
  // The descriptor table, in its fixed order.
  const baseMetrics uptime_;
  const baseMetrics naccepted_;
  const baseMetrics bw_in_;
  const baseMetrics bytes_in_;
  const baseMetrics bw_out_;
  const baseMetrics bytes_out_;
  const baseMetrics clients_;
  const baseMetrics stream_bandwidth_;
  StatFetcher fetcher_;
};

std::shared_ptr<NginxRtmpCollector> NewNginxRtmpCollector(std::string stat_url);

}  // namespace marlquist::metrics
