#pragma once
// The per-stream and per-application figures sent when stream details are decoded: byte
// counters, time live, publishers and players, dropped frames, A/V sync and the media
// description. Immutable after construction; any thread may call its methods.

#include <string_view>

#include "collector/base_metrics.h"
#include "rtmpstat/stat.h"

namespace marlquist::collector {

using rtmpstat::ApplicationStat;
using rtmpstat::MediaStat;
using rtmpstat::RtmpStat;
using rtmpstat::ServerStat;
using rtmpstat::StreamDetails;
using rtmpstat::StreamStat;

class StreamFigures {
 public:
  StreamFigures();

  // The samples of one stream's details, labelled with its application and name.
  void SendStream(std::string_view app, const StreamStat& stream,
                  platform::expo::SampleSink& sink) const;
  // The client count of every application whose `live` gave one; applications of the same
  // name under several servers are summed into one series.
  void SendApplications(const RtmpStat& stat, platform::expo::SampleSink& sink) const;

 private:
  const baseMetrics received_;
  const baseMetrics sent_;
  const baseMetrics uptime_;
  const baseMetrics publishers_;
  const baseMetrics players_;
  const baseMetrics dropped_;
  const baseMetrics av_sync_;
  const baseMetrics info_;
  const baseMetrics width_;
  const baseMetrics height_;
  const baseMetrics frame_rate_;
  const baseMetrics channels_;
  const baseMetrics sample_rate_;
  const baseMetrics app_clients_;
};

}  // namespace marlquist::collector
