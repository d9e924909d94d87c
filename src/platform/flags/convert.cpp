#include "platform/flags/convert.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/base/decimal.h"
#include "platform/base/quote.h"

namespace marlquist::platform::flags {

// Operators' scripts match the conversion-error texts: keep them byte for byte.
base::Result<int64_t> ParseTruncatedInteger(std::string_view text) {
  if (!base::IsDecimalFloat(text)) {
    return base::Error("strconv.ParseFloat: parsing " + base::Quote(text) + ": invalid syntax");
  }
  const std::string copy(text);
  errno = 0;
  const double f = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(f)) {
    return base::Error("strconv.ParseFloat: parsing " + base::Quote(text) + ": value out of range");
  }
  const double t = std::trunc(f);
  // 2^63 is exact in a double; everything in [-2^63, 2^63) converts without overflow.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
    return base::Error("strconv.ParseInt: parsing " + base::Quote(text) + ": value out of range");
  }
  return static_cast<int64_t>(t);
}

}  // namespace marlquist::platform::flags
