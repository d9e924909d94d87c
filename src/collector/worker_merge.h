#pragma once
// One answer from the statistics pages of several NGINX workers. The RTMP module keeps its
// figures per worker, and each worker's page lists only the clients it holds, so the exporter
// reads every worker's page and merges them into what one worker holding every client would
// write.
//
// Pure: no I/O, no shared state; any thread may call it.

#include <cstdint>
#include <vector>

#include "rtmpstat/stat.h"

namespace marlquist::collector {

struct MergedStat {
  rtmpstat::RtmpStat Stat;
  // The pids of the documents merged, in the order given. Documents without a pid cannot be
  // told apart: the first stands for all of them and counts as one worker.
  std::vector<int64_t> Pids;
  int Workers = 0;  // documents merged: distinct pids, plus one when any had no pid
};

// Merges the documents in order; a later document whose pid was seen already is left out.
//   Server-wide: accepted connections, bytes and bandwidth are summed (each worker counts its
//   own connections); the uptime is the largest (the longest-running worker's).
//   Streams are joined by server position, application name and stream name. A stream is
//   active when any worker marks it active; the players a worker holds for a stream published
//   elsewhere sit on an unmarked stream and join the active one.
//   Clients are summed without the relay connections between workers, so a stream's count is
//   its real publishers plus its real players. Incoming bandwidth (in, audio, video) and bytes
//   are summed over the workers where a real publisher feeds the stream, so a relayed stream
//   counts its source once; with no real publisher anywhere, the largest copy is taken.
//   Outgoing bandwidth and bytes, dropped frames are summed; time live and A/V sync take the
//   largest; the media description is the publisher's worker's.
//   An application's client count (with details) is summed without relay connections.
MergedStat MergeWorkers(std::vector<rtmpstat::RtmpStat> docs);

}  // namespace marlquist::collector
