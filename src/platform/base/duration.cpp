/*
 * Turns nanosecond counts into text like "1h2m3.5s" and parses such text back. Formatting writes
 * right to left into a fixed buffer: the unit, then the fraction, then the integer part. Parsing
 * reads a sign, then one or more number-and-unit terms and sums them. It checks every step against
 * 2^63, so the most negative count also parses.
 */
#include "platform/base/duration.h"

#include <cstdint>
#include <limits>

namespace marlquist::platform::base {

namespace {

// Writes the fraction of v / 10^prec into the tail of buf (trailing zeros and a point only when
// some digit is non-zero) and returns v / 10^prec.
uint64_t FormatFraction(char* buf, int& w, uint64_t v, int prec) {
  // print turns on at the first non-zero digit from the right, which drops trailing zeros. For
  // v=1500000 and prec 6, five zeros are skipped and "5" and "." are written, leaving v=1, so the
  // result is "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN exact: its magnitude 2^63 fits in uint64_t.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Below one second a single unit is chosen by size, and prec sets how many of the low digits are
  // the fraction.
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is C2 B5 in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From one second up, the low nine digits are the fraction of a second and the rest splits
    // into seconds, minutes and hours. 90500000000 becomes "1m30.5s".
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

std::string QuoteForDuration(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
  return out;
}

// Operators' scripts match the conversion-error texts: keep them byte for byte.
Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteForDuration(orig));
}

// Reads leading decimal digits; returns false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checking before the multiply keeps x*10 from wrapping. The bound 2^63 rather than INT64_MAX
    // admits the magnitude of the most negative duration.
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading fraction digits as x / scale, ignoring digits that would overflow.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    // Digits past the precision are still consumed, only ignored, so a long fraction parses
    // instead of being refused.
    if (x > (std::numeric_limits<int64_t>::max() - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > (uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitFactor(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicro;
  if (u == "ms") return kMilli;
  if (u == "s") return kSecond;
  if (u == "m") return 60 * kSecond;
  if (u == "h") return 3600 * kSecond;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0" may omit the unit; "5" fails with a missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    const size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    const bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t b = s.size();
      LeadingFraction(s, f, scale);
      post = b != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error("time: missing unit in duration " + QuoteForDuration(orig));
    const std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t factor = UnitFactor(unit);
    if (factor == 0) {
      return Error("time: unknown unit " + QuoteForDuration(unit) + " in duration " +
                   QuoteForDuration(orig));
    }
    if (v > (uint64_t{1} << 63) / factor) return InvalidDuration(orig);
    v *= factor;
    if (f > 0) {
      // The fraction is scaled in double. For "1.5h", f=15 and scale=10, so 15*(3.6e12/10)=5.4e12
      // ns is added.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(factor) / scale));
      if (v > (uint64_t{1} << 63)) return InvalidDuration(orig);
    }
    d += v;
    if (d > (uint64_t{1} << 63)) return InvalidDuration(orig);
  }
  // A sum of up to 2^63 wraps to a negative count, so "-2562047h47m16.854775808s" gives INT64_MIN.
  // Positive sums are capped at INT64_MAX below.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - d));
  if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

}  // namespace marlquist::platform::base
