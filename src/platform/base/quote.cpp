/*
 * Produces the quoted form of a text. DecodeRune splits it into UTF-8 code points, IsPrintable
 * decides for each code point whether it stays as written, and AppendQuoted escapes the rest by
 * the rules in quote.h. Bytes that do not decode are escaped one at a time, so decoding resumes at
 * the next byte.
 */
#include "platform/base/quote.h"

namespace marlquist::platform::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low digits*4 bits of value as lower-case hex, most significant digit first; for value
// 0x1F and 2 digits the shifts are 4 then 0, giving "1f".
void AppendHex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

struct Range {
  int lo, hi;
};

// Code points that are not graphic: the non-ASCII separators, format characters, surrogates,
// private use and non-characters. Unassigned code points outside these ranges count as printable.
constexpr Range kNonPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {-1, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  int rune;
  int min;
  // Leads 0xC0 and 0xC1 fall to the invalid case because they could only start an overlong
  // two-byte form; 0xF4 is the highest lead that can reach 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // The whole sequence must be present: a three-byte lead in a two-byte view counts as one invalid
  // byte.
  if (static_cast<int>(s.size()) <= need) return {-1, 1};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below the minimum 0x800), values past 0x10FFFF
  // from an F4 lead, and UTF-16 surrogates.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, need + 1};
}

bool IsPrintable(int rune) {
  if (rune < 0x20 || rune == 0x7F) return false;
  if (rune < 0x7F) return true;
  if (rune < 0xA0) return false;  // C1 controls
  for (const Range& r : kNonPrintable) {
    if (rune >= r.lo && rune <= r.hi) return false;
  }
  // Only code points outside every range reach this line, and those above 0x10FFFF are rejected
  // here.
  return rune <= 0x10FFFF;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Only the first byte of an invalid sequence is escaped, so a valid character after a stray
    // byte still prints as itself.
    if (d.rune < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, d.size);
    s.remove_prefix(d.size);
    const int r = d.rune;
    // Quote and backslash are printable but must be escaped, so they are checked before
    // IsPrintable.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out += bytes;
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<unsigned>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<unsigned>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<unsigned>(r), 8);
          }
      }
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the two quotes and the text unchanged; escapes grow the string past this.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace marlquist::platform::base
