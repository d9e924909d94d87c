/*
 * MergeWorkers orders the documents by pid, drops repeated pids and all but the first pidless one,
 * and sums or takes the largest of the server-wide figures. Gather files each worker's streams by
 * server position, application name and stream name. MergeStream and MergeDetails then fold each
 * stream's copies into one, counting relay clients and relay publishers out and counting relayed
 * input once rather than per worker. The arithmetic saturates instead of overflowing.
 */
#include "collector/worker_merge.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace marlquist::collector {

using rtmpstat::ApplicationStat;
using rtmpstat::RtmpStat;
using rtmpstat::ServerStat;
using rtmpstat::StreamDetails;
using rtmpstat::StreamStat;

namespace {

// Sums saturate: a hostile document's figures may be anywhere in range.
void Add(int64_t& to, int64_t v) {
  // An overflow with a positive `v` pins the sum at INT64_MAX, one with a negative `v` at
  // INT64_MIN.
  if (__builtin_add_overflow(to, v, &to)) to = v < 0 ? INT64_MIN : INT64_MAX;
}
int64_t Sub(int64_t a, int64_t b) {
  int64_t r = 0;
  // a - b can only overflow upwards when b is negative, so that case saturates at INT64_MAX.
  if (__builtin_sub_overflow(a, b, &r)) r = b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The copies of one stream, one per worker that lists it.
struct Copies {
  std::vector<const StreamStat*> of;
  // Set by copies in the active or live lists; copies from the idle list leave it unchanged.
  bool active = false;  // some worker marks it active
};

// One stream list of an application (`active` or `live`), streams in order of first sight.
struct StreamList {
  std::vector<Copies> streams;
  std::unordered_map<std::string, size_t> index;

  Copies& Of(const std::string& name) {
    // A name seen before returns its existing position, so every worker's copy of a stream lands
    // in the same Copies.
    auto [it, fresh] = index.try_emplace(name, streams.size());
    if (fresh) streams.emplace_back();
    return streams[it->second];
  }
};

struct AppCopies {
  std::string name;
  std::optional<int64_t> live_clients;
  StreamList active;
  StreamList live;
};

struct ServerCopies {
  std::vector<AppCopies> apps;
  std::unordered_map<std::string, size_t> index;

  AppCopies& Of(const std::string& name) {
    auto [it, fresh] = index.try_emplace(name, apps.size());
    // Only a new entry needs its name set; later lookups find it by the index.
    if (fresh) apps.emplace_back().name = name;
    return apps[it->second];
  }
};

void MergeDetails(const Copies& c, bool any_local, StreamDetails& d) {
  const rtmpstat::MediaStat* media = nullptr;
  bool media_local = false;
  for (const StreamStat* s : c.of) {
    if (!s->Details) continue;
    const StreamDetails& x = *s->Details;
    // When some worker has a local publisher, only those copies' bytes count as input; copies fed
    // by a relay are left out.
    if (!any_local || s->LocalPublisher) Add(d.BytesIn, x.BytesIn);
    Add(d.BytesOut, x.BytesOut);
    d.TimeMs = std::max(d.TimeMs, x.TimeMs);
    // Relay publishers are not counted: 2 publishers of which 1 is a relay add 1.
    Add(d.Publishers, Sub(x.Publishers, s->RelayPublishers));
    Add(d.Dropped, x.Dropped);
    d.MaxAvsyncMs = std::max(d.MaxAvsyncMs, x.MaxAvsyncMs);
    // The first copy with media wins, unless a later copy with a local publisher replaces it. That
    // replacement can happen only once.
    if (x.Media && (media == nullptr || (s->LocalPublisher && !media_local))) {
      media = &*x.Media;
      media_local = s->LocalPublisher;
    }
  }
  if (!any_local) {
    // No real publisher anywhere: every copy is fed by the same source; count it once.
    d.BytesIn = 0;
    for (const StreamStat* s : c.of) {
      if (s->Details) d.BytesIn = std::max(d.BytesIn, s->Details->BytesIn);
    }
  }
  if (media != nullptr) d.Media = *media;
}

// c.of is never empty, because every Copies is created by Of just before a pointer is pushed into
// it.
StreamStat MergeStream(const Copies& c) {
  StreamStat out;
  out.Name = c.of.front()->Name;
  const bool any_local =
      std::any_of(c.of.begin(), c.of.end(), [](const StreamStat* s) { return s->LocalPublisher; });
  const StreamStat* widest = c.of.front();
  for (const StreamStat* s : c.of) {
    // Relay clients are left out of the sum: 5 clients with 1 relay on one worker and 3 with none
    // on another give 7.
    Add(out.Clients, Sub(s->Clients, s->Relays));
    Add(out.BwOut, s->BwOut);
    if (any_local && s->LocalPublisher) {
      Add(out.BwIn, s->BwIn);
      Add(out.BwAudio, s->BwAudio);
      Add(out.BwVideo, s->BwVideo);
    }
    if (s->BwIn > widest->BwIn) widest = s;
  }
  // Without a local publisher, the bandwidth comes from the copy with the highest input bandwidth
  // instead of a sum of the copies.
  if (!any_local) {
    out.BwIn = widest->BwIn;
    out.BwAudio = widest->BwAudio;
    out.BwVideo = widest->BwVideo;
  }
  out.LocalPublisher = any_local;
  // Whether details are merged is decided by the first copy alone.
  if (c.of.front()->Details) {
    out.Details = std::make_unique<StreamDetails>();
    MergeDetails(c, any_local, *out.Details);
  }
  return out;
}

void Gather(const RtmpStat& doc, std::vector<ServerCopies>& servers) {
  // Servers are matched by their position in each document, not by name.
  if (servers.size() < doc.Servers.size()) servers.resize(doc.Servers.size());
  for (size_t i = 0; i < doc.Servers.size(); ++i) {
    for (const ApplicationStat& app : doc.Servers[i].Applications) {
      AppCopies& to = servers[i].Of(app.Name);
      for (const StreamStat& s : app.Active) {
        Copies& c = to.active.Of(s.Name);
        c.of.push_back(&s);
        c.active = true;
      }
      // Relays of both live and idle streams are subtracted from the application's client count.
      int64_t relays = 0;
      for (const StreamStat& s : app.Live) {
        Copies& c = to.live.Of(s.Name);
        c.of.push_back(&s);
        c.active = true;
        Add(relays, s.Relays);
      }
      // Idle copies join the live list without marking it active. A stream idle on every worker
      // therefore ends up among the idle streams.
      for (const StreamStat& s : app.Idle) {
        to.live.Of(s.Name).of.push_back(&s);
        Add(relays, s.Relays);
      }
      if (app.LiveClients) {
        // The merged count stays absent unless at least one worker reported one.
        if (!to.live_clients) to.live_clients = 0;
        Add(*to.live_clients, Sub(*app.LiveClients, relays));
      }
    }
  }
}

void Emit(const StreamList& list, std::vector<StreamStat>& active, std::vector<StreamStat>& idle) {
  // Every copy in an `active` list is marked active, so the `unused` vector passed for that list
  // always stays empty.
  for (const Copies& c : list.streams) (c.active ? active : idle).push_back(MergeStream(c));
}

}  // namespace

MergedStat MergeWorkers(std::vector<RtmpStat> docs) {
  MergedStat out;
  // Ordered by pid, so that the merged order does not depend on which worker answered first.
  std::stable_sort(docs.begin(), docs.end(), [](const RtmpStat& a, const RtmpStat& b) {
    // Documents with a pid come first, in ascending pid order, and pidless ones last. The stable
    // sort keeps the pidless ones in their arrival order.
    return a.Pid.has_value() && (!b.Pid.has_value() || *a.Pid < *b.Pid);
  });
  std::vector<const RtmpStat*> kept;
  bool unnamed = false;
  for (const RtmpStat& d : docs) {
    if (d.Pid) {
      if (!kept.empty() && kept.back()->Pid == d.Pid) continue;  // sorted: duplicates adjacent
      out.Pids.push_back(*d.Pid);
    } else if (unnamed) {
      continue;
    } else {
      unnamed = true;
    }
    kept.push_back(&d);
  }
  // Counts the documents kept after dropping repeats, not the documents received.
  out.Workers = static_cast<int>(kept.size());

  RtmpStat& m = out.Stat;
  std::vector<ServerCopies> servers;
  for (const RtmpStat* d : kept) {
    // Uptime takes the largest value; the counters and bandwidths are summed.
    m.Uptime = std::max(m.Uptime, d->Uptime);
    Add(m.Naccepted, d->Naccepted);
    Add(m.BwIn, d->BwIn);
    Add(m.BytesIn, d->BytesIn);
    Add(m.BwOut, d->BwOut);
    Add(m.BytesOut, d->BytesOut);
    Gather(*d, servers);
  }
  // A single merged pid exists only when one document was kept.
  if (kept.size() == 1) m.Pid = kept.front()->Pid;
  for (const ServerCopies& s : servers) {
    ServerStat& server = m.Servers.emplace_back();
    for (const AppCopies& a : s.apps) {
      ApplicationStat& app = server.Applications.emplace_back();
      app.Name = a.name;
      app.LiveClients = a.live_clients;
      std::vector<StreamStat> unused;
      Emit(a.active, app.Active, unused);
      Emit(a.live, app.Live, app.Idle);
    }
  }
  return out;
}

}  // namespace marlquist::collector
