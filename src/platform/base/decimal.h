#pragma once
// The decimal floating-point syntax shared by flag values and configuration scalars.

#include <string_view>

namespace marlquist::platform::base {

inline bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the whole text is [+-]?(digits[.digits?]|.digits)([eE][+-]?digits)?.
bool IsDecimalFloat(std::string_view s);

}  // namespace marlquist::platform::base
