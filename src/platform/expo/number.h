#pragma once
// Number texts of the exposition formats: shortest round-trip digits, exponent form from 1e+06
// up and below 1e-04.

#include <charconv>
#include <cmath>
#include <string>

namespace marlquist::platform::expo {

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
  return std::to_chars(out, out + 32, v, std::chars_format::general).ptr;
}

inline void AppendTextNumber(std::string& out, double v) {
  char buf[32];
  out.append(buf, WriteTextNumber(buf, v));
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
