#pragma once
// One fetch of the statistics page, decoded while it arrives.

#include "fetch/fetcher.h"
#include "platform/base/result.h"
#include "rtmpstat/stat.h"
#include "rtmpstat/stat_decoder.h"

namespace marlquist::collector {

// The fetch's own codes are fetch::kErrFetch*; this one means the document was refused.
inline constexpr int kErrFetchDecode = 3004;

// Fetches and decodes the statistics page, with the stream details when asked. Errors: those of
// fetch::StatFetcher::Fetch, and "failed to unmarshal XML from <url>: <cause>" (kErrFetchDecode)
// when the body does not decode.
platform::base::Result<rtmpstat::RtmpStat> FetchStat(const fetch::StatFetcher& fetcher,
                                                     rtmpstat::Detail detail);
// The same within `limit`, or the fetcher's own limit when that is smaller.
platform::base::Result<rtmpstat::RtmpStat> FetchStat(const fetch::StatFetcher& fetcher,
                                                     rtmpstat::Detail detail,
                                                     platform::base::Duration limit);

}  // namespace marlquist::collector
