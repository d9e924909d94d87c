#pragma once
// Shell completion: the candidates for the word being completed, and the bash and zsh scripts
// that ask the program for them with --completion-bash.

#include <string>
#include <vector>

#include "platform/flags/flag_set.h"

namespace marlquist::platform::flags {

// `words` are the command-line words after the program name up to and including the word being
// completed (possibly empty). Returns one candidate per line; none where a flag's value or a
// positional argument is expected, so the shell falls back to file names.
std::string Completions(const FlagSet& set, const std::vector<std::string>& words);

std::string BashCompletionScript(const std::string& app_name);
std::string ZshCompletionScript(const std::string& app_name);

}  // namespace marlquist::platform::flags
