/*
 * Forwards StatDecoder's calls to the reader chosen once by engine. DecodeStat handles a body held
 * whole as one Feed followed by Finish.
 */
#include "rtmpstat/stat_decoder.h"

#include "rtmpstat/stat_reader.h"

namespace marlquist::rtmpstat {

using platform::base::Result;

StatDecoder::StatDecoder(Detail detail, Engine engine)
    : reader_(engine == Engine::kScanner ? NewScanStatReader(detail) : NewExpatStatReader(detail)) {
}
StatDecoder::~StatDecoder() = default;
bool StatDecoder::Feed(std::string_view piece) {
  return reader_->Feed(piece);
}
Result<RtmpStat> StatDecoder::Finish() {
  return reader_->Finish();
}

Result<RtmpStat> DecodeStat(std::string_view body, Detail detail, Engine engine) {
  StatDecoder decoder(detail, engine);
  // Feed's result is ignored: after a fault, Finish returns that first fault.
  decoder.Feed(body);
  return decoder.Finish();
}

}  // namespace marlquist::rtmpstat
