#include "collector/fetch_stat.h"

#include <fmt/format.h>

namespace marlquist::collector {

using platform::base::Error;
using platform::base::Result;

namespace {

// Feeds the body to the decoder piece by piece, so that decoding overlaps the transfer.
class DecodingSink final : public fetch::BodySink {
 public:
  explicit DecodingSink(rtmpstat::Detail detail) : decoder(detail) {}
  void Feed(std::string_view piece) override { decoder.Feed(piece); }
  rtmpstat::StatDecoder decoder;
};

}  // namespace

Result<rtmpstat::RtmpStat> FetchStat(const fetch::StatFetcher& fetcher, rtmpstat::Detail detail) {
  // The fetcher holds every fetch to its own limit at most.
  return FetchStat(fetcher, detail, platform::base::Duration::max());
}

Result<rtmpstat::RtmpStat> FetchStat(const fetch::StatFetcher& fetcher, rtmpstat::Detail detail,
                                     platform::base::Duration limit) {
  DecodingSink sink(detail);
  platform::base::Status fetched = fetcher.Fetch(sink, limit);
  if (!fetched.ok()) return fetched.error();
  Result<rtmpstat::RtmpStat> stat = sink.decoder.Finish();
  if (!stat.ok()) {
    return Error(
        fmt::format("failed to unmarshal XML from {}: {}", fetcher.url(), stat.error().message()),
        kErrFetchDecode);
  }
  return stat;
}

}  // namespace marlquist::collector
