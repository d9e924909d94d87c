/*
 * Classifies YAML scalars and parses their values. Resolve decides a node's type from an explicit
 * tag or from the "!" marker of quoted text. A plain scalar is tested against the forms null,
 * boolean, integer and float in that order, and otherwise counts as text. The Parse functions
 * convert a value for its type, and ShortTag names the type in messages. All form checks are
 * exact, case-sensitive matches.
 */
#include "platform/yaml/scalar.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/base/decimal.h"

namespace marlquist::platform::yaml {

namespace {

constexpr std::string_view kCore = "tag:yaml.org,2002:";

bool OneOf(std::string_view s, std::initializer_list<std::string_view> forms) {
  for (auto f : forms) {
    if (s == f) return true;
  }
  return false;
}

bool IsIntForm(std::string_view s) {
  // Hex and octal take no sign: "-0x10" loses its sign, then fails the digit check on the x.
  if (s.starts_with("0x") || s.starts_with("0o")) {
    const int base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
    if (s.empty()) return false;
    for (char c : s) {
      const bool ok =
          base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '7');
      if (!ok) return false;
    }
    return true;
  }
  // A lone sign is not an integer, and leading zeros are allowed, so "010" is decimal 10.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (!base::IsAsciiDigit(c)) return false;
  }
  return true;
}

bool IsSpecialFloat(std::string_view s) {
  // NaN is unsigned only; infinity may carry a sign.
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return OneOf(s, {".inf", ".Inf", ".INF"});
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  if (OneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (OneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (!IsIntForm(s)) return std::nullopt;
  int base = 10;
  bool neg = false;
  if (s.starts_with("0x") || s.starts_with("0o")) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  } else if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  // The magnitude is parsed unsigned so that 2^63, the magnitude of the smallest int64, fits;
  // anything past uint64 sets ec and gives nullopt.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // "-9223372036854775808" gives u = kMax + 1, and 0 - u wraps to the smallest int64. The same
    // digits without a sign are out of range.
    if (u > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - u);
  }
  if (u > kMax) return std::nullopt;
  return static_cast<int64_t>(u);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (IsSpecialFloat(s)) {
    // The special forms are told apart by letters: .nan has an n and no i, while .inf and -.Inf
    // contain an i.
    if (s.find_first_of("nN") != std::string_view::npos &&
        s.find_first_of("iI") == std::string_view::npos) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (!base::IsDecimalFloat(s)) return std::nullopt;
  // strtod needs a NUL-terminated copy because a string_view need not end in one.
  return std::strtod(std::string(s).c_str(), nullptr);
}

Resolved Resolve(const Node& node) {
  switch (node.kind) {
    case Kind::kNull:
      return Resolved::kNull;
    case Kind::kSequence:
    case Kind::kMapping:
      return Resolved::kOther;
    case Kind::kScalar:
      break;
  }
  // "!" marks quoted or block text and "?" a plain scalar. Any other tag decides alone, and a tag
  // outside the core schema gives kOther.
  if (node.tag == "!") return Resolved::kStr;
  if (node.tag != "?") {
    if (!node.tag.starts_with(kCore)) return Resolved::kOther;
    const std::string_view t = std::string_view(node.tag).substr(kCore.size());
    if (t == "str") return Resolved::kStr;
    if (t == "null") return Resolved::kNull;
    if (t == "bool") return Resolved::kBool;
    if (t == "int") return Resolved::kInt;
    if (t == "float") return Resolved::kFloat;
    return Resolved::kOther;
  }
  const std::string& v = node.value;
  if (OneOf(v, {"", "~", "null", "Null", "NULL"})) return Resolved::kNull;
  if (ParseBool(v)) return Resolved::kBool;
  // The integer check runs before the float check, so "1" is an integer and only forms like "1.0"
  // or ".5" become floats.
  if (IsIntForm(v)) return Resolved::kInt;
  if (base::IsDecimalFloat(v) || IsSpecialFloat(v)) return Resolved::kFloat;
  return Resolved::kStr;
}

std::string ShortTag(const Node& node) {
  if (node.kind == Kind::kScalar && node.tag != "?" && node.tag != "!") {
    // A core tag is shortened, so "tag:yaml.org,2002:int" becomes "!!int"; other explicit tags are
    // shown in full.
    if (node.tag.starts_with(kCore)) return "!!" + node.tag.substr(kCore.size());
    return node.tag;
  }
  if (node.kind == Kind::kSequence) return "!!seq";
  if (node.kind == Kind::kMapping) return "!!map";
  switch (Resolve(node)) {
    case Resolved::kNull:
      return "!!null";
    case Resolved::kBool:
      return "!!bool";
    case Resolved::kInt:
      return "!!int";
    case Resolved::kFloat:
      return "!!float";
    default:
      return "!!str";
  }
}

}  // namespace marlquist::platform::yaml
