#pragma once
// The process-wide flag set. Init creates it (and stores the process arguments), the modules
// register their flags in it, and Parse reads the stored arguments against it: on a request for
// help or a refused command line Parse writes the text and ends the process.
//
// All of this runs on the main thread during start-up, before other threads start.

#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flag_set.h"

namespace marlquist::platform::flags {

// Starts a new process-wide set named after the last path element of argv[0], with the parser's
// own flags, and stores argv[1..argc). Calling it again replaces the set (tests do so).
void Init(int argc, const char* const* argv, std::string_view description = {});
FlagSet& CommandLine();
const std::vector<std::string>& Args();

// Parses the stored arguments. Returns when every flag holds its value; otherwise writes the
// help or the refusal and exits with the outcome's status.
void Parse();

// Widths for the help: COLUMNS when it holds a number, else the terminal width of standard
// error (standard output for the long help), else 80.
Widths DetectWidths();
// The same from given inputs: the COLUMNS text (nullptr when unset) and the terminal widths
// (0 when not a terminal).
Widths ChooseWidths(const char* columns, int err_terminal, int out_terminal);

// The last element of a path, as the application name ("/usr/bin/x/" gives "x", "" gives ".").
std::string BaseName(std::string_view path);

}  // namespace marlquist::platform::flags
