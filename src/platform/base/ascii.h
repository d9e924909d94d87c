#pragma once
// ASCII character classes and case folding, for the protocols and formats that are defined on
// ASCII (HTTP, URLs, metric names, header schemes): never locale-dependent.

#include <cstddef>
#include <string_view>

namespace marlquist::platform::base {

constexpr bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) {
  return HexValue(c) >= 0;
}
constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
// Whether a and b are equal when ASCII letters are compared without case.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace marlquist::platform::base
