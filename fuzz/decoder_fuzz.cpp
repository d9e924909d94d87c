// Feeds arbitrary bytes to the statistics decoder, whole and in two pieces split where the first
// byte says, with or without stream details as the second byte says; both ways must agree on
// success or failure and must never crash or leak. Details only add checks: a document they
// accept is accepted without them too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtmpstat/stat_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using marlquist::rtmpstat::Detail;
  Detail detail = size > 1 && (data[1] & 1) != 0 ? Detail::kStreams : Detail::kBasic;
  if (size > 1 && (data[1] & 2) != 0) detail = detail | Detail::kWorkers;
  auto whole = marlquist::rtmpstat::DecodeStat(input, detail);
  if (Has(detail, Detail::kStreams) && whole.ok() && !marlquist::rtmpstat::DecodeStat(input).ok()) {
    __builtin_trap();
  }

  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  marlquist::rtmpstat::StatDecoder decoder(detail);
  decoder.Feed(input.substr(0, split));
  decoder.Feed(input.substr(split));
  auto pieces = decoder.Finish();
  if (whole.ok() != pieces.ok()) __builtin_trap();
  if (whole.ok() &&
      (whole->Uptime != pieces->Uptime || whole->Servers.size() != pieces->Servers.size())) {
    __builtin_trap();
  }
  return 0;
}
