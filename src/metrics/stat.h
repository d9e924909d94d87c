#pragma once
// The statistics document of an NGINX-RTMP server, reduced to what the exporter exposes.
//
// Fields that are never exposed (versions, stream times, byte totals of streams, client
// details, the applications' and live containers' counters) are checked while decoding and not
// kept. A record is filled by one decode and owned by one scrape; it is never shared.

#include <cstdint>
#include <string>
#include <vector>

namespace marlquist::metrics {

// One stream that is being published: under application/active, or under application/live
// with an `active` marker as a direct child.
struct StreamStat {
  std::string Name;
  int64_t BwIn = 0;
  int64_t BwOut = 0;
  int64_t BwAudio = 0;
  int64_t BwVideo = 0;
  int64_t Clients = 0;  // the number of `client` elements of the stream
};

struct ApplicationStat {
  std::string Name;
  std::vector<StreamStat> Active;  // application/active/stream, in document order
  std::vector<StreamStat> Live;    // application/live/stream carrying the marker, in order
};

struct ServerStat {
  std::vector<ApplicationStat> Applications;
};

// The document's root element, whatever its name.
struct RtmpStat {
  int64_t Uptime = 0;
  int64_t Naccepted = 0;
  int64_t BwIn = 0;
  int64_t BytesIn = 0;
  int64_t BwOut = 0;
  int64_t BytesOut = 0;
  std::vector<ServerStat> Servers;
};

// Calls fn(application, stream) for every active stream of the document in exposition order:
// servers and applications in document order, and within an application the streams under
// `active` first, then the marked streams under `live`.
template <typename Fn>
void ForEachActiveStream(const RtmpStat& stat, Fn&& fn) {
  for (const ServerStat& server : stat.Servers) {
    for (const ApplicationStat& app : server.Applications) {
      for (const StreamStat& stream : app.Active) fn(app, stream);
      for (const StreamStat& stream : app.Live) fn(app, stream);
    }
  }
}

}  // namespace marlquist::metrics
