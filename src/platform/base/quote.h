#pragma once
// The reference quoting of a text (what %q prints): double quotes, \" and \\, the C escapes
// \a \b \f \n \r \t \v, \xhh for other control bytes and for bytes that are not valid UTF-8,
// \uhhhh / \Uhhhhhhhh for non-printable code points; printable characters stay as they are.

#include <string>
#include <string_view>

namespace marlquist::platform::base {

std::string Quote(std::string_view s);
// Appends the quoted form of `s` to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// Decodes one UTF-8 sequence at the front of `s`. Returns the code point and its length in
// bytes, or {-1, 1} for an invalid or truncated sequence (which then counts as one byte).
struct DecodedRune {
  int rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);

// Whether a code point prints as itself (letters, marks, numbers, punctuation, symbols and the
// ASCII space) rather than being escaped.
bool IsPrintable(int rune);

}  // namespace marlquist::platform::base
