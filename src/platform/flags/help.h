#pragma once
// The texts that describe a flag set: the help (standard error), the long help (standard
// output) and a manual page in roff. Pure functions of the set and a width.

#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flag_set.h"

namespace marlquist::platform::flags {

// "usage: <app> [<flags>]", an empty line, "Flags:" and one row per visible flag, wrapped so
// that rows fit `width` columns.
std::string FormatHelp(const FlagSet& set, int width);
// The help with the description and a note on argument files.
std::string FormatLongHelp(const FlagSet& set, int width);
// A section-1 manual page.
std::string FormatManPage(const FlagSet& set);

// The left cell of a flag's row: "-c, --config=PLACEHOLDER" or "    --insecure".
std::string FlagCell(const Flag& f, bool some_short);
// Splits `text` into words and fills lines of at most `width` characters (a longer word stands
// alone on its line). Always returns at least one line.
std::vector<std::string> WrapWords(std::string_view text, int width);

}  // namespace marlquist::platform::flags
