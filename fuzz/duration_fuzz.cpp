// Durations from flags and the configuration file: parsing must never crash, and every
// duration it accepts must print back to a text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/duration.h"

using marlquist::platform::base::FormatDuration;
using marlquist::platform::base::ParseDuration;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseDuration(text);
  if (!parsed) return 0;
  const auto again = ParseDuration(FormatDuration(*parsed));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
