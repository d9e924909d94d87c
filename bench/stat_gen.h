/*
 * Builds the statistics document as one string: a header of server totals, then the applications,
 * each holding its streams, and in each stream its clients followed by one fixed meta block. One
 * fixed seed drives every random value, and each call starts again from it, so the same arguments
 * give the same bytes. The shape changes only where the streams sit and where the application's
 * client count is written.
 */
#pragma once
// Synthetic statistics documents shaped like the ones a real NGINX-RTMP server writes: the same
// elements in the same order, CR LF line ends, and the runs a real server writes without line
// ends (`</time><bw_in>`, a whole `client` or `meta` on one line). Deterministic for a given
// size, so runs compare.

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace marlquist::bench {

enum class StatShape {
  kReal,   // streams under application/live, each with its `active` marker
  kModel,  // streams under application/active, with an empty `live` in front
};

inline std::string GenerateStat(int streams, int clients, StatShape shape) {
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  // A linear congruential step. The bits above bit 33 are reduced modulo the range size, so the
  // result lies in lo to hi inclusive.
  auto rnd = [&seed](int lo, int hi) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return lo + static_cast<int>((seed >> 33) % static_cast<uint64_t>(hi - lo + 1));
  };
  // Under 100 streams there is one application, up to 1,000 there are four, and above that there
  // are ten. Streams are split evenly and any remainder is dropped: 1,001 streams give ten
  // applications of 100, so 1,000 streams in all.
  const int apps = streams < 100 ? 1 : (streams <= 1000 ? 4 : 10);
  const int per_app = streams / apps;
  std::string out;
  out.reserve(static_cast<size_t>(streams) * (900 + 300 * clients) + 1024);
  // The server totals follow the stream count: 110,000 in per stream, and out for every client but
  // one. Byte totals are the bandwidth divided by 8 times the 86400-second uptime.
  const int64_t bw_in = int64_t{110000} * streams;
  const int64_t bw_out = bw_in * (clients > 1 ? clients - 1 : 0);
  fmt::format_to(std::back_inserter(out),
                 "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<rtmp>\r\n"
                 "<nginx_version>1.22.1</nginx_version>\r\n"
                 "<nginx_rtmp_version>1.1.4</nginx_rtmp_version>\r\n"
                 "<built>Feb 13 2023 11:56:56</built>\r\n<pid>4242</pid>\r\n"
                 "<uptime>86400</uptime>\r\n<naccepted>{}</naccepted>\r\n<bw_in>{}</bw_in>\r\n"
                 "<bytes_in>{}</bytes_in>\r\n<bw_out>{}</bw_out>\r\n<bytes_out>{}</bytes_out>\r\n"
                 "<server>\r\n",
                 streams * clients, bw_in, bw_in / 8 * 86400, bw_out, bw_out / 8 * 86400);
  int next_id = 1;
  for (int a = 0; a < apps; ++a) {
    fmt::format_to(std::back_inserter(out), "<application>\r\n<name>{}</name>\r\n",
                   a == 0 ? std::string("live") : fmt::format("app{}", a + 1));
    out += shape == StatShape::kReal ? "<live>\r\n"
                                     : fmt::format(
                                           "<live>\r\n<nclients>{}</nclients>\r\n</live>"
                                           "\r\n<active>\r\n",
                                           per_app * clients);
    for (int s = 0; s < per_app; ++s) {
      const int time = rnd(10000, 5000000);
      const int audio = rnd(30000, 40000), video = rnd(60000, 90000);
      // The byte count is in / 8 times the stream time divided by 1000. Outgoing values multiply
      // by clients - 1.
      const int64_t in = audio + video, bytes = in / 8 * (time / 1000);
      fmt::format_to(std::back_inserter(out),
                     "<stream>\r\n<name>stream{}</name>\r\n<time>{}</time><bw_in>{}</bw_in>\r\n"
                     "<bytes_in>{}</bytes_in>\r\n<bw_out>{}</bw_out>\r\n"
                     "<bytes_out>{}</bytes_out>\r\n<bw_audio>{}</bw_audio>\r\n"
                     "<bw_video>{}</bw_video>\r\n",
                     s + 1, time, in, bytes, in * (clients - 1), bytes * (clients - 1), audio,
                     video);
      // Client ids run from next_id upward but are written highest first, so c = 0, the publisher,
      // has the lowest id and comes last. next_id then moves past this stream's ids.
      for (int c = clients - 1; c >= 0; --c) {  // newest first; the publisher comes last
        const bool publisher = c == 0;
        fmt::format_to(std::back_inserter(out),
                       "<client><id>{}</id><address>127.0.0.1</address><time>{}</time>"
                       "<flashver>{}</flashver><dropped>0</dropped><avsync>{}</avsync>"
                       "<timestamp>{}</timestamp>{}<active/></client>\r\n",
                       next_id + c, rnd(1000, time),
                       publisher ? "FMLE/3.0 (compatible; Lavf59.27" : "LNX 9,0,124,2",
                       rnd(-60, 120), time - rnd(0, 200), publisher ? "<publishing/>" : "");
      }
      next_id += clients;
      out +=
          "<meta><video><width>160</width><height>120</height><frame_rate>10</frame_rate>"
          "<codec>H264</codec><profile>Baseline</profile><compat>208</compat><level>1.1</level>"
          "</video><audio><codec>AAC</codec><profile>LC</profile><channels>1</channels>"
          "<sample_rate>22050</sample_rate></audio></meta>\r\n";
      fmt::format_to(std::back_inserter(out),
                     "<nclients>{}</nclients>\r\n<publishing/>\r\n<active/>\r\n</stream>\r\n",
                     clients);
    }
    out += shape == StatShape::kReal
               ? fmt::format("<nclients>{}</nclients>\r\n</live>\r\n", per_app * clients)
               : std::string("</active>\r\n");
    out += "</application>\r\n";
  }
  out += "</server>\r\n</rtmp>\r\n";
  return out;
}

}  // namespace marlquist::bench
