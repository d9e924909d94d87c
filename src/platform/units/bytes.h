#pragma once
// Byte-size texts such as "10MB", "1.5 KiB", "1,000" or "512", as the log section's max_size
// holds them. Units are case-blind: k, m, g, t, p, e (with an optional trailing b) are powers of
// 1000; ki, mi, gi, ti, pi, ei (optional b) are powers of 1024; no unit or "b" means bytes.
// Pure functions, safe from any thread.

#include <cstdint>
#include <string_view>

#include "platform/base/result.h"

namespace marlquist::platform::units {

// The number of bytes, truncated to a whole byte. Errors: the number parser's reason for a
// missing or malformed number (`strconv.ParseFloat: parsing "": invalid syntax`),
// "unhandled size name: <unit>" and "too large: <text>" at 2^64 bytes or more.
base::Result<uint64_t> ParseBytes(std::string_view text);

}  // namespace marlquist::platform::units
