#pragma once
// Conversions of flag value texts. Their error messages are the reasons shown in refusals.

#include <cstdint>
#include <string_view>

#include "platform/base/result.h"

namespace marlquist::platform::flags {

// Reads a decimal floating-point number (optional sign, digits with an optional fraction,
// optional exponent) and truncates it toward zero. Infinities, NaN and hexadecimal forms are
// refused; so is a number outside the signed 64-bit range.
base::Result<int64_t> ParseTruncatedInteger(std::string_view text);

}  // namespace marlquist::platform::flags
