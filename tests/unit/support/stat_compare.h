/*
 * Walks two RtmpStat records in a fixed order: top-level totals, then each server's applications
 * and their Active, Live and Idle streams, down to stream details and media. It reports only the
 * first field that differs, as a path with both values. Every step shares one output string that
 * acts as a latch: once it is non-empty, later Field calls do nothing and the loops stop. Each
 * size is checked before the loop that indexes both sides, which keeps b's index in range.
 */
#pragma once
// Compares two decoded statistics records field by field, for the tests and the differential
// fuzz target that hold our scanner to expat.

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>

#include "rtmpstat/stat.h"

namespace marlquist::testing_support {

namespace stat_compare_detail {

// Values are formatted with fmt, so every compared type needs a formatter as well as operator==.
template <typename T>
std::string Show(const T& v) {
  return fmt::format("{}", v);
}
// Strings are quoted, so an empty name shows as "" and can be told apart from an absent optional.
inline std::string Show(const std::string& v) {
  return fmt::format("\"{}\"", v);
}
// An absent optional prints none; a present std::string inside it still picks the quoting overload
// above.
template <typename T>
std::string Show(const std::optional<T>& v) {
  return v ? Show(*v) : "none";
}

// Appends "where: a != b" to `out` when the values differ and nothing differed before.
template <typename T>
void Field(std::string& out, const std::string& where, const T& a, const T& b) {
  // Only == is used, so floating-point fields are compared exactly. Example: Field(out, "Pid", 7,
  // 8) on an empty out leaves "Pid: 7 != 8".
  if (out.empty() && !(a == b)) out = fmt::format("{}: {} != {}", where, Show(a), Show(b));
}

inline void Media(std::string& out, const std::string& at, const rtmpstat::MediaStat& a,
                  const rtmpstat::MediaStat& b) {
  Field(out, at + ".VideoCodec", a.VideoCodec, b.VideoCodec);
  Field(out, at + ".VideoProfile", a.VideoProfile, b.VideoProfile);
  Field(out, at + ".AudioCodec", a.AudioCodec, b.AudioCodec);
  Field(out, at + ".AudioProfile", a.AudioProfile, b.AudioProfile);
  Field(out, at + ".Width", a.Width, b.Width);
  Field(out, at + ".Height", a.Height, b.Height);
  Field(out, at + ".FrameRate", a.FrameRate, b.FrameRate);
  Field(out, at + ".Channels", a.Channels, b.Channels);
  Field(out, at + ".SampleRate", a.SampleRate, b.SampleRate);
}

inline void Stream(std::string& out, const std::string& at, const rtmpstat::StreamStat& a,
                   const rtmpstat::StreamStat& b) {
  Field(out, at + ".Name", a.Name, b.Name);
  Field(out, at + ".BwIn", a.BwIn, b.BwIn);
  Field(out, at + ".BwOut", a.BwOut, b.BwOut);
  Field(out, at + ".BwAudio", a.BwAudio, b.BwAudio);
  Field(out, at + ".BwVideo", a.BwVideo, b.BwVideo);
  Field(out, at + ".Clients", a.Clients, b.Clients);
  Field(out, at + ".Relays", a.Relays, b.Relays);
  Field(out, at + ".RelayPublishers", a.RelayPublishers, b.RelayPublishers);
  Field(out, at + ".LocalPublisher", a.LocalPublisher, b.LocalPublisher);
  // Whether details exist is compared as a bool first. The early return then leaves both pointers
  // non-null for the dereference below, and it also returns when both records lack details.
  Field(out, at + ".Details", a.Details != nullptr, b.Details != nullptr);
  if (!out.empty() || a.Details == nullptr) return;
  const rtmpstat::StreamDetails &x = *a.Details, &y = *b.Details;
  Field(out, at + ".BytesIn", x.BytesIn, y.BytesIn);
  Field(out, at + ".BytesOut", x.BytesOut, y.BytesOut);
  Field(out, at + ".TimeMs", x.TimeMs, y.TimeMs);
  Field(out, at + ".Publishers", x.Publishers, y.Publishers);
  Field(out, at + ".Dropped", x.Dropped, y.Dropped);
  Field(out, at + ".MaxAvsyncMs", x.MaxAvsyncMs, y.MaxAvsyncMs);
  // Media follows the same pattern: presence first, then its fields only when both records have
  // it.
  Field(out, at + ".Media", x.Media.has_value(), y.Media.has_value());
  if (out.empty() && x.Media) Media(out, at + ".Media", *x.Media, *y.Media);
}

}  // namespace stat_compare_detail

// The first difference between two records, described; empty when they are the same.
inline std::string StatDifference(const rtmpstat::RtmpStat& a, const rtmpstat::RtmpStat& b) {
  using stat_compare_detail::Field;
  std::string out;
  Field(out, "Pid", a.Pid, b.Pid);
  Field(out, "Uptime", a.Uptime, b.Uptime);
  Field(out, "Naccepted", a.Naccepted, b.Naccepted);
  Field(out, "BwIn", a.BwIn, b.BwIn);
  Field(out, "BytesIn", a.BytesIn, b.BytesIn);
  Field(out, "BwOut", a.BwOut, b.BwOut);
  Field(out, "BytesOut", a.BytesOut, b.BytesOut);
  // Paths look like Servers[0].Applications[1].Live[2].BwIn.
  Field(out, "Servers.size", a.Servers.size(), b.Servers.size());
  for (size_t s = 0; out.empty() && s < a.Servers.size(); ++s) {
    const auto &x = a.Servers[s].Applications, &y = b.Servers[s].Applications;
    const std::string at = fmt::format("Servers[{}]", s);
    Field(out, at + ".Applications.size", x.size(), y.size());
    for (size_t i = 0; out.empty() && i < x.size(); ++i) {
      const std::string app = fmt::format("{}.Applications[{}]", at, i);
      Field(out, app + ".Name", x[i].Name, y[i].Name);
      Field(out, app + ".LiveClients", x[i].LiveClients, y[i].LiveClients);
      // All three list sizes are checked before any stream, so a length mismatch in Idle is
      // reported ahead of a differing Active stream.
      Field(out, app + ".Active.size", x[i].Active.size(), y[i].Active.size());
      Field(out, app + ".Live.size", x[i].Live.size(), y[i].Live.size());
      Field(out, app + ".Idle.size", x[i].Idle.size(), y[i].Idle.size());
      for (size_t k = 0; out.empty() && k < x[i].Active.size(); ++k) {
        stat_compare_detail::Stream(out, fmt::format("{}.Active[{}]", app, k), x[i].Active[k],
                                    y[i].Active[k]);
      }
      for (size_t k = 0; out.empty() && k < x[i].Live.size(); ++k) {
        stat_compare_detail::Stream(out, fmt::format("{}.Live[{}]", app, k), x[i].Live[k],
                                    y[i].Live[k]);
      }
      for (size_t k = 0; out.empty() && k < x[i].Idle.size(); ++k) {
        stat_compare_detail::Stream(out, fmt::format("{}.Idle[{}]", app, k), x[i].Idle[k],
                                    y[i].Idle[k]);
      }
    }
  }
  return out;
}

}  // namespace marlquist::testing_support
