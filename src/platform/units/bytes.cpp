#include "platform/units/bytes.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "platform/base/quote.h"

namespace marlquist::platform::units {

namespace {

struct Unit {
  std::string_view name;
  double factor;
};

constexpr double kKilo = 1000.0;
constexpr double kKibi = 1024.0;

constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"m", kKilo* kKilo},
    {"mb", kKilo* kKilo},
    {"g", kKilo* kKilo* kKilo},
    {"gb", kKilo* kKilo* kKilo},
    {"t", kKilo* kKilo* kKilo* kKilo},
    {"tb", kKilo* kKilo* kKilo* kKilo},
    {"p", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pb", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"e", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"eb", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"mi", kKibi* kKibi},
    {"mib", kKibi* kKibi},
    {"gi", kKibi* kKibi* kKibi},
    {"gib", kKibi* kKibi* kKibi},
    {"ti", kKibi* kKibi* kKibi* kKibi},
    {"tib", kKibi* kKibi* kKibi* kKibi},
    {"pi", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"pib", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"ei", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
    {"eib", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
};

// 2^64, exactly representable as a double.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Operators' scripts match the conversion-error texts: keep them byte for byte.
base::Error NumberError(const std::string& number, std::string_view reason) {
  return base::Error(
      fmt::format("strconv.ParseFloat: parsing {}: {}", base::Quote(number), reason));
}

// Reads a run of digits and points as a decimal number, with the number parser's wording for
// what is not one. The run never holds a sign, an exponent or letters.
base::Result<double> ParseNumber(const std::string& number) {
  double value = 0;
  const char* first = number.data();
  const char* last = first + number.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  if (ec == std::errc::invalid_argument || ptr != last) {
    return NumberError(number, "invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    // Below the smallest double the value rounds to zero; only a huge value is out of range.
    const bool huge = number.find_first_of("123456789") < number.find('.');
    if (huge) return NumberError(number, "value out of range");
    value = 0;
  }
  return value;
}

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of a Unicode white-space character encoded at the front (or, with `back`, at the end)
// of `s`, or 0. Covers the non-ASCII spaces of the Unicode White_Space property.
size_t SpaceAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(back ? s.back() : s.front()))) return 1;
  for (size_t len : {2u, 3u}) {
    if (s.size() < len) continue;
    const std::string_view piece = back ? s.substr(s.size() - len) : s.substr(0, len);
    const auto d = base::DecodeRune(piece);
    if (d.size != static_cast<int>(len)) continue;
    const int r = d.rune;
    if (r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
        r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000) {
      return len;
    }
  }
  return 0;
}

std::string UnitName(std::string_view rest) {
  while (size_t n = SpaceAt(rest, false)) rest.remove_prefix(n);
  while (size_t n = SpaceAt(rest, true)) rest.remove_suffix(n);
  std::string lower(rest);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

// Its error texts, like the number's, are matched by operators' scripts: keep them byte for byte.
base::Result<uint64_t> ParseBytes(std::string_view text) {
  size_t run = 0;
  while (run < text.size() &&
         ((text[run] >= '0' && text[run] <= '9') || text[run] == '.' || text[run] == ',')) {
    ++run;
  }
  std::string number;
  number.reserve(run);
  for (const char c : text.substr(0, run)) {
    if (c != ',') number += c;
  }
  auto value = ParseNumber(number);
  if (!value) return value.error();

  const std::string unit = UnitName(text.substr(run));
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    const double bytes = *value * u.factor;
    if (bytes >= kTwoTo64) return base::Error(fmt::format("too large: {}", text));
    return static_cast<uint64_t>(bytes);
  }
  return base::Error(fmt::format("unhandled size name: {}", unit));
}

}  // namespace marlquist::platform::units
