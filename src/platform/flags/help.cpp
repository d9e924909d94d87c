/*
 * Builds the help, long-help and man-page texts from the visible flags of a set, in registration
 * order. FormatHelp and FormatLongHelp share Usage and Rows; Rows lays out a left cell from
 * FlagCell beside help text wrapped by WrapWords. FormatManPage writes roff and passes each piece
 * of text through Roff. Widths are counted in UTF-8 characters by skipping continuation bytes.
 */
#include "platform/flags/help.h"

#include <cctype>

#include "platform/base/quote.h"

namespace marlquist::platform::flags {

namespace {

// Help texts and cells are measured in characters, not bytes.
size_t Runes(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), so a two-byte character counts as
  // one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<const Flag*> Visible(const FlagSet& set) {
  std::vector<const Flag*> out;
  for (const auto& f : set.flags()) {
    if (!f->hidden()) out.push_back(f.get());
  }
  return out;
}

bool SomeShort(const std::vector<const Flag*>& flags) {
  for (const Flag* f : flags) {
    if (f->short_name() != 0) return true;
  }
  return false;
}

std::string Placeholder(const Flag& f) {
  // Without a default, the placeholder is the upper-cased name, so --config gives CONFIG. With a
  // default, a text default is quoted and any other kind is shown as written.
  if (!f.default_text()) {
    std::string upper = f.name();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }
  return f.type() == Type::kText ? base::Quote(*f.default_text()) : *f.default_text();
}

std::string Usage(const FlagSet& set, const std::vector<const Flag*>& visible) {
  return "usage: " + set.app_name() + (visible.empty() ? "" : " [<flags>]") + "\n";
}

// Left cells padded to the widest one under 30 characters; a wider cell breaks the line.
std::string Rows(const std::vector<const Flag*>& flags, int width) {
  // col is the byte length of the widest cell shorter than 30 bytes, so a longer cell does not
  // widen the column; cells of 12 and 34 bytes give col 12.
  constexpr size_t kIndent = 2, kPadding = 2, kWideCell = 30;
  const bool some_short = SomeShort(flags);
  std::vector<std::string> cells;
  size_t col = 0;
  for (const Flag* f : flags) {
    cells.push_back(FlagCell(*f, some_short));
    if (cells.back().size() > col && cells.back().size() < kWideCell) col = cells.back().size();
  }
  const std::string indent(kIndent, ' ');
  const std::string offset(col + kPadding, ' ');
  // Help text starts after indent, col and padding, so width 80 with col 12 leaves 64. A narrow
  // width can make this zero or negative, and WrapWords then puts each word on its own line.
  const int text_width = width - static_cast<int>(col + kPadding + kIndent);
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    const std::string& cell = cells[i];
    out += indent + cell;
    const size_t runes = Runes(cell);
    if (runes < col) out.append(col - runes, ' ');
    out.append(kPadding, ' ');
    // A cell of 30 bytes or more overflows the column, so its help starts on the next line at the
    // help column.
    if (cell.size() >= kWideCell) out += "\n" + indent + offset;
    const std::vector<std::string> lines = WrapWords(flags[i]->help(), text_width);
    // WrapWords always returns at least one line, so lines[0] exists even for empty help.
    out += lines[0] + "\n";
    for (size_t j = 1; j < lines.size(); ++j) out += indent + offset + lines[j] + "\n";
  }
  return out;
}

std::string Paragraph(std::string_view text, int width) {
  std::string out;
  for (const std::string& line : WrapWords(text, width)) out += line + "\n";
  return out;
}

// Escapes text for a roff line: backslashes, hyphens, and a leading control character.
std::string Roff(std::string_view text) {
  std::string out;
  // A line that begins with '.' or '\'' would be read as a roff request, and the zero-width escape
  // prevents that. Newlines become spaces so that each text stays on its own line.
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string FlagCell(const Flag& f, bool some_short) {
  std::string cell;
  if (f.short_name() != 0) {
    cell = std::string("-") + f.short_name() + ", --" + f.name();
  } else {
    // When any listed flag has a short form, long-only cells get four spaces so that their "--"
    // lines up with the "--" after "-x, ".
    cell = (some_short ? "    --" : "--") + f.name();
  }
  if (!f.is_bool()) cell += "=" + Placeholder(f);
  return cell;
}

std::vector<std::string> WrapWords(std::string_view text, int width) {
  // Starts with one empty line, so empty or all-whitespace text yields one empty line. n counts
  // the characters on the current line, and a word moves to a new line only when the current one
  // is non-empty, so an over-wide word stands alone. For example, "aa bb cc" at width 5 gives "aa
  // bb" and "cc".
  std::vector<std::string> lines(1);
  size_t n = 0;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (start == i) break;
    const std::string_view word = text.substr(start, i - start);
    const size_t w = Runes(word);
    // The sum is computed in long long so that a negative width compares as a number and is not
    // converted to a huge unsigned value.
    if (n > 0 && static_cast<long long>(n) + 1 + static_cast<long long>(w) > width) {
      lines.emplace_back();
      n = 0;
    }
    if (n > 0) {
      lines.back() += ' ';
      ++n;
    }
    lines.back() += word;
    n += w;
  }
  return lines;
}

std::string FormatHelp(const FlagSet& set, int width) {
  const auto visible = Visible(set);
  std::string out = Usage(set, visible) + "\n";
  if (!visible.empty()) out += "Flags:\n" + Rows(visible, width) + "\n";
  return out;
}

std::string FormatLongHelp(const FlagSet& set, int width) {
  const auto visible = Visible(set);
  std::string out = Usage(set, visible) + "\n";
  if (!set.description().empty()) out += Paragraph(set.description(), width) + "\n";
  if (!visible.empty()) out += "Flags:\n" + Rows(visible, width) + "\n";
  out += Paragraph(
      "An argument \"@FILE\" stands for the lines of FILE, one argument per line; lines that "
      "begin with \"#\" are skipped. After \"--\" no argument is read as a flag.",
      width);
  return out;
}

std::string FormatManPage(const FlagSet& set) {
  const auto visible = Visible(set);
  std::string upper = set.app_name();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The title is the upper-cased app name in section 1, while NAME and SYNOPSIS keep the name as
  // given.
  std::string out = ".TH \"" + Roff(upper) + "\" \"1\"\n";
  out += ".SH \"NAME\"\n" + Roff(set.app_name());
  if (!set.description().empty()) out += " \\- " + Roff(set.description());
  out += "\n.SH \"SYNOPSIS\"\n.B " + Roff(set.app_name()) + "\n";
  if (!visible.empty()) out += "[\\fIflags\\fR]\n";
  out += ".SH \"OPTIONS\"\n";
  for (const Flag* f : visible) {
    out += ".TP\n";
    if (f->short_name() != 0) out += "\\fB" + Roff(std::string("-") + f->short_name()) + "\\fR, ";
    out += "\\fB" + Roff("--" + f->name()) + "\\fR";
    if (!f->is_bool()) out += "=\\fI" + Roff(Placeholder(*f)) + "\\fR";
    out += "\n" + Roff(f->help()) + "\n";
  }
  out += ".SH \"ARGUMENT FILES\"\n";
  out +=
      "An argument \\fB@\\fR\\fIfile\\fR stands for the lines of \\fIfile\\fR, one argument "
      "per line; lines that begin with \\fB#\\fR are skipped.\n"
      "After \\fB\\-\\-\\fR no argument is read as a flag.\n";
  return out;
}

}  // namespace marlquist::platform::flags
