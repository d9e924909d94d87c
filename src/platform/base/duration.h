#pragma once
// Durations are signed 64-bit nanosecond counts. FormatDuration writes the reference compact
// text (what %v prints for a duration): "0s", "1.5µs", "500ms", "1s", "1m30s", "1h0m0s", "-2ms".
// ParseDuration reads the same syntax back: an optional sign and one or more decimal numbers,
// each with an optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), or a bare "0".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace marlquist::platform::base {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);
Result<Duration> ParseDuration(std::string_view text);

}  // namespace marlquist::platform::base
