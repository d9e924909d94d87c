#pragma once
// What a statistics decoder does with the document's bytes: the engines behind StatDecoder.

#include <memory>
#include <string_view>

#include "platform/base/result.h"
#include "rtmpstat/stat.h"
#include "rtmpstat/stat_decoder.h"

namespace marlquist::rtmpstat {

class StatReader {
 public:
  virtual ~StatReader() = default;
  // See StatDecoder::Feed and StatDecoder::Finish.
  virtual bool Feed(std::string_view piece) = 0;
  virtual platform::base::Result<RtmpStat> Finish() = 0;
};

// expat behind the builder: the reference the scanner is held to, and what the scanner hands a
// document with a DOCTYPE to.
std::unique_ptr<StatReader> NewExpatStatReader(Detail detail);
// Our own scanner.
std::unique_ptr<StatReader> NewScanStatReader(Detail detail);

}  // namespace marlquist::rtmpstat
