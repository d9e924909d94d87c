/*
 * Builds the fourteen per-stream and per-application families. SendStream sends one stream's
 * details, its media description and whichever media figures it has. SendApplications sums each
 * application's live client count across servers and sends one series per application name, in the
 * order the names are first seen.
 */
#include "collector/stream_figures.h"

#include <optional>
#include <unordered_map>

namespace marlquist::collector {

namespace {

// Shared by every per-stream family. The order, application then stream, matches the order of the
// label values passed to each collect call.
const std::vector<std::string> kStreamLabels = {"application", "stream"};

// Integers above 2^53 lose precision in this conversion.
double Num(int64_t v) {
  return static_cast<double>(v);
}

}  // namespace

StreamFigures::StreamFigures()
    : received_("nginx_rtmp_stream_received_bytes_total",
                "Bytes received by each stream from its publisher (bytes_in)", kStreamLabels),
      sent_("nginx_rtmp_stream_sent_bytes_total",
            "Bytes sent by each stream to its players (bytes_out)", kStreamLabels),
      uptime_("nginx_rtmp_stream_uptime_seconds", "Time each stream has been live in seconds",
              kStreamLabels),
      publishers_("nginx_rtmp_stream_publishers", "Clients publishing each stream", kStreamLabels),
      players_("nginx_rtmp_stream_players", "Clients playing each stream", kStreamLabels),
      dropped_("nginx_rtmp_stream_dropped_frames",
               "Frames dropped, summed over the clients each stream has now", kStreamLabels),
      av_sync_("nginx_rtmp_stream_av_sync_seconds",
               "Largest absolute audio/video timestamp offset over each stream's clients in "
               "seconds",
               kStreamLabels),
      info_("nginx_rtmp_stream_info", "Media description of each stream, from its metadata",
            {"application", "stream", "video_codec", "video_profile", "audio_codec",
             "audio_profile"}),
      width_("nginx_rtmp_stream_video_width_pixels", "Video width of each stream in pixels",
             kStreamLabels),
      height_("nginx_rtmp_stream_video_height_pixels", "Video height of each stream in pixels",
              kStreamLabels),
      frame_rate_("nginx_rtmp_stream_video_frame_rate",
                  "Video frame rate of each stream in frames per second", kStreamLabels),
      channels_("nginx_rtmp_stream_audio_channels", "Audio channels of each stream", kStreamLabels),
      sample_rate_("nginx_rtmp_stream_audio_sample_rate_hertz",
                   "Audio sample rate of each stream in hertz", kStreamLabels),
      app_clients_("nginx_rtmp_application_clients",
                   "Clients of each application's live streams (nclients of its live element)",
                   {"application"}) {}

// Precondition: stream.Details must be set, because it is dereferenced without a check.
void StreamFigures::SendStream(std::string_view app, const StreamStat& stream,
                               platform::expo::SampleSink& sink) const {
  const StreamDetails& d = *stream.Details;
  const std::string_view name = stream.Name;
  received_.collectCounter(sink, Num(d.BytesIn), app, name);
  sent_.collectCounter(sink, Num(d.BytesOut), app, name);
  // Converts milliseconds to seconds, for example 90500 ms to 90.5.
  uptime_.collect(sink, Num(d.TimeMs) / 1000, app, name);
  publishers_.collect(sink, Num(d.Publishers), app, name);
  // Players are the clients that are not publishers: 5 clients with 1 publisher give 4 players.
  players_.collect(sink, Num(stream.Clients - d.Publishers), app, name);
  dropped_.collect(sink, Num(d.Dropped), app, name);
  av_sync_.collect(sink, Num(d.MaxAvsyncMs) / 1000, app, name);
  // A stream without media metadata gets neither the info series nor any media gauge.
  if (!d.Media) return;
  const MediaStat& m = *d.Media;
  // The value is always 1; the media description travels in the labels.
  info_.collect(sink, 1, app, name, m.VideoCodec, m.VideoProfile, m.AudioCodec, m.AudioProfile);
  // Each media figure is sent only when decoded. An audio-only stream therefore has no width,
  // height or frame-rate series, rather than zeros.
  auto optional = [&](const baseMetrics& metric, const std::optional<int64_t>& v) {
    if (v) metric.collect(sink, Num(*v), app, name);
  };
  optional(width_, m.Width);
  optional(height_, m.Height);
  optional(frame_rate_, m.FrameRate);
  optional(channels_, m.Channels);
  optional(sample_rate_, m.SampleRate);
}

void StreamFigures::SendApplications(const RtmpStat& stat, platform::expo::SampleSink& sink) const {
  // The string_view keys point into `stat`, which outlives this call.
  std::unordered_map<std::string_view, double> clients;
  std::vector<std::string_view> order;
  for (const ServerStat& server : stat.Servers) {
    for (const ApplicationStat& app : server.Applications) {
      // An application without a client count adds nothing, not even a zero series.
      if (!app.LiveClients) continue;
      auto [it, added] = clients.try_emplace(app.Name, 0);
      // `order` keeps the sending order fixed to the order of first sight in the document,
      // independent of the hash map's order.
      if (added) order.push_back(app.Name);
      it->second += Num(*app.LiveClients);
    }
  }
  // For example, an application "live" under two servers with 3 and 4 clients gives one sample of
  // 7.
  for (std::string_view name : order) app_clients_.collect(sink, clients[name], name);
}

}  // namespace marlquist::collector
