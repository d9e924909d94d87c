#pragma once
// The statistics document of an NGINX-RTMP server, reduced to what the exporter exposes.
//
// Fields that are not exposed (versions, and without stream details the stream times, byte
// totals of streams, client details, the applications' and live containers' counters) are
// checked while decoding and not kept. A record is filled by one decode and owned by one scrape;
// it is never shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marlquist::rtmpstat {

// The stream's `meta` element: what is being streamed. Numbers are set only when the document
// gives their element.
struct MediaStat {
  std::string VideoCodec;
  std::string VideoProfile;
  std::string AudioCodec;
  std::string AudioProfile;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  std::optional<int64_t> FrameRate;
  std::optional<int64_t> Channels;
  std::optional<int64_t> SampleRate;
};

// What a stream holds beyond the five figures exposed by default; decoded only on request.
struct StreamDetails {
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t TimeMs = 0;       // how long the stream has been live, in milliseconds
  int64_t Publishers = 0;   // clients carrying the `publishing` marker
  int64_t Dropped = 0;      // the sum of the clients' `dropped`
  int64_t MaxAvsyncMs = 0;  // the largest absolute `avsync` over the clients, in milliseconds
  std::optional<MediaStat> Media;  // set when the stream has a `meta` element
};

// One stream that is being published: under application/active, or under application/live
// with an `active` marker as a direct child.
struct StreamStat {
  std::string Name;
  int64_t BwIn = 0;
  int64_t BwOut = 0;
  int64_t BwAudio = 0;
  int64_t BwVideo = 0;
  int64_t Clients = 0;                     // the number of `client` elements of the stream
  std::unique_ptr<StreamDetails> Details;  // only when details are decoded
  // Decoded with Detail::kWorkers only (see stat_decoder.h); zero and false otherwise.
  // Of those clients, the connections NGINX opens between its own workers (`rtmp_auto_push`):
  // their `address` starts with "unix:", since workers relay over the sockets of
  // `rtmp_socket_dir` and a real client arrives over the network.
  int64_t Relays = 0;
  int64_t RelayPublishers = 0;  // relays carrying the `publishing` marker: the fed side
  bool LocalPublisher = false;  // a client that is no relay carries the `publishing` marker
};

struct ApplicationStat {
  std::string Name;
  std::vector<StreamStat> Active;  // application/active/stream, in document order
  std::vector<StreamStat> Live;    // application/live/stream carrying the marker, in order
  // application/live/stream without the marker, kept with Detail::kWorkers only: never exposed,
  // but the players a worker holds for a stream published on another worker are listed there.
  std::vector<StreamStat> Idle;
  std::optional<int64_t> LiveClients;  // `nclients` of its `live`, only when details are decoded
};

struct ServerStat {
  std::vector<ApplicationStat> Applications;
};

// The document's root element, whatever its name.
struct RtmpStat {
  // The worker process that wrote the document; unset when `pid` is missing or not a number,
  // which refuses nothing.
  std::optional<int64_t> Pid;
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

}  // namespace marlquist::rtmpstat
