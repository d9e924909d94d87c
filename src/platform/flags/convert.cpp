#include "platform/flags/convert.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/base/quote.h"

namespace marlquist::platform::flags {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the whole text is [+-]?(digits[.digits?]|.digits)([eE][+-]?digits)?.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

base::Result<int64_t> ParseTruncatedInteger(std::string_view text) {
  if (!IsDecimalFloat(text)) {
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
