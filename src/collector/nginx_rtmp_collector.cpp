#include "collector/nginx_rtmp_collector.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace marlquist::collector {

NginxRtmpCollector::NginxRtmpCollector(std::string stat_url, platform::base::Duration timeout)
    : NginxRtmpCollector(std::move(stat_url), fetch::FetchOptions(), std::string(), timeout) {}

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
      fetcher_(std::move(stat_url), std::move(options), timeout) {}

void NginxRtmpCollector::Enable(CollectorSwitches switches) {
  exporter_metrics_.store(switches.ExporterMetrics, std::memory_order_relaxed);
  stream_details_.store(switches.StreamDetails, std::memory_order_relaxed);
}

void NginxRtmpCollector::Collect(platform::expo::SampleSink& sink) {
  collect(sink, nullptr);
}

void NginxRtmpCollector::CollectWithin(platform::expo::SampleSink& sink,
                                       platform::base::Duration limit) {
  collect(sink, &limit);
}

platform::base::Status NginxRtmpCollector::Ready() {
  {
    const std::lock_guard lock(last_mu_);
    if (fetched_) {
      if (last_error_) return *last_error_;
      return {};
    }
  }
  platform::base::Result<RtmpStat> stat = fetchStatData(Detail::kBasic);
  Remember(stat);
  if (!stat.ok()) return stat.error();
  return {};
}

void NginxRtmpCollector::Remember(const platform::base::Result<RtmpStat>& stat) {
  const std::lock_guard lock(last_mu_);
  fetched_ = true;
  if (stat.ok()) {
    last_error_.reset();
  } else {
    last_error_ = stat.error();
  }
}

void NginxRtmpCollector::collect(platform::expo::SampleSink& sink,
                                 const platform::base::Duration* limit) {
  const bool own = exporter_metrics_.load(std::memory_order_relaxed);
  const Detail detail =
      stream_details_.load(std::memory_order_relaxed) ? Detail::kStreams : Detail::kBasic;
  const auto start =
      own ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  platform::base::Result<RtmpStat> stat =
      limit ? FetchStat(fetcher_, detail, *limit) : fetchStatData(detail);
  Remember(stat);
  if (own) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    scrape_figures_.Record(stat.ok() ? nullptr : &stat.error(), took.count(), sink);
  }
  if (!stat.ok()) {
    // One write per line so that concurrent scrapes do not interleave their lines.
    const std::string line =
        fmt::format("Error fetching NGINX-RTMP status: {}\n", stat.error().message());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  Send(*stat, sink);
}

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
