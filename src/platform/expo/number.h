#pragma once
// Number texts of the exposition formats: shortest round-trip digits, exponent form from 1e+06
// up and below 1e-04.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace marlquist::platform::expo {

// The digits of 00 to 99, two at a time.
inline constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes a whole number below 2^53 in magnitude the way the shortest round-trip form does:
// such a number is exact, so its shortest digits are its own digits without trailing zeros;
// from 1e+06 up they are written in exponent form. Most exposed values are whole numbers, and
// this is several times cheaper than the general conversion. `out` must have room for 32 bytes.
inline char* WriteWholeNumber(char* out, double v) {
  if (v < 0) {
    *out++ = '-';
    v = -v;
  }
  uint64_t u = static_cast<uint64_t>(v);
  // At most 16 digits, written backwards from `end`. They go out in one copy of a fixed 16
  // bytes, with no library call; what lands past them is overwritten or cut off, as `out` has
  // room for 32 bytes.
  char digits[20 + 16] = {};
  char* end = digits + 20;
  char* d = end;
  // Two digits per division, from a table.
  while (u >= 100) {
    d -= 2;
    std::memcpy(d, kDigitPairs.data() + 2 * (u % 100), 2);
    u /= 100;
  }
  if (u >= 10) {
    d -= 2;
    std::memcpy(d, kDigitPairs.data() + 2 * u, 2);
  } else {
    *--d = static_cast<char>('0' + u);
  }
  const auto count = static_cast<size_t>(end - d);
  if (count <= 6) {
    std::memcpy(out, d, 16);
    return out + count;
  }
  while (end[-1] == '0') --end;  // the leading digit is not 0, so this stops
  *out++ = d[0];
  if (end - d > 1) {
    *out++ = '.';
    std::memcpy(out, d + 1, 16);
    out += end - d - 1;
  }
  const size_t exponent = count - 1;  // 6 to 15
  out[0] = 'e', out[1] = '+', out[2] = static_cast<char>('0' + exponent / 10);
  out[3] = static_cast<char>('0' + exponent % 10);
  return out + 4;
}

// Writes `v` as the text format does ("42", "-5", "1.234567e+06", "+Inf", "-Inf", "NaN"; a
// negative zero is "0") at `out`, which must have room for 32 bytes. Returns the end.
inline char* WriteTextNumber(char* out, double v) {
  if (v == 0) {
    *out = '0';
    return out + 1;
  }
  if (std::isnan(v)) {
    out[0] = 'N', out[1] = 'a', out[2] = 'N';
    return out + 3;
  }
  if (std::isinf(v)) {
    out[0] = v > 0 ? '+' : '-', out[1] = 'I', out[2] = 'n', out[3] = 'f';
    return out + 4;
  }
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v > -kExact && v < kExact && v == std::trunc(v)) return WriteWholeNumber(out, v);
  return std::to_chars(out, out + 32, v, std::chars_format::general).ptr;
}

inline void AppendTextNumber(std::string& out, double v) {
  char buf[32];
  out.append(buf, WriteTextNumber(buf, v));
}

// Writes `v` as libprotobuf's text printer writes a double field: "inf", "-inf" or "nan", else
// 15 significant digits (printf's %.15g) when they read back as `v` and 17 otherwise, so
// "0.1", "-0", "1e+21", "9007199254740992". `out` must have room for 32 bytes.
inline char* WriteTextFormatDouble(char* out, double v) {
  if (std::isnan(v)) {
    out[0] = 'n', out[1] = 'a', out[2] = 'n';
    return out + 3;
  }
  if (std::isinf(v)) {
    if (v < 0) *out++ = '-';
    out[0] = 'i', out[1] = 'n', out[2] = 'f';
    return out + 3;
  }
  // Whole numbers below 1e15 come out of %.15g as their plain digits.
  if (v > -1e15 && v < 1e15 && v == std::trunc(v)) {
    if (std::signbit(v)) *out++ = '-';
    uint64_t u = static_cast<uint64_t>(std::fabs(v));
    char digits[20];
    char* d = digits + sizeof digits;
    do {
      *--d = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    const auto count = static_cast<size_t>(digits + sizeof digits - d);
    std::memcpy(out, d, count);
    return out + count;
  }
  char* end = std::to_chars(out, out + 32, v, std::chars_format::general, 15).ptr;
  double back = 0;
  std::from_chars(out, end, back);
  if (back == v) return end;
  return std::to_chars(out, out + 32, v, std::chars_format::general, 17).ptr;
}

// The protocol-buffer text spelling used inside error texts ("inf", "-inf", "nan").
inline void AppendProtoTextNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + 32, v, std::chars_format::general).ptr);
  }
}

}  // namespace marlquist::platform::expo
