/*
 * Answers shell completion. Completions takes the words typed so far, the last one being under the
 * cursor, and returns matching flag names one per line. It returns nothing when that word should
 * be a value or an argument. The script builders emit shell functions that run the program with
 * --completion-bash and fall back to file completion on an empty answer.
 */
#include "platform/flags/completion.h"

namespace marlquist::platform::flags {

namespace {

const Flag* ShortFlag(const FlagSet& set, char letter) {
  for (const auto& f : set.flags()) {
    if (f->short_name() == letter) return f.get();
  }
  return nullptr;
}

// Whether `word`, as the previous word, leaves the next word to be a flag's value.
bool ExpectsValue(const FlagSet& set, const std::string& word) {
  if (word == "=") return true;  // bash splits "--config=x" into three words
  if (word.starts_with("--")) {
    if (word.find('=') != std::string::npos) return false;
    // A long flag written without = takes the next word as its value only when it is known and not
    // boolean.
    const Flag* f = set.Lookup(std::string_view(word).substr(2));
    return f != nullptr && !f->is_bool();
  }
  if (word.size() < 2 || word[0] != '-') return false;
  // In a cluster such as -vc, letters are walked until one takes a value. That letter takes the
  // next word only if it is the last letter, since otherwise the rest of the word is its value. An
  // all-boolean cluster or an unknown letter takes none.
  for (size_t i = 1; i < word.size(); ++i) {
    const Flag* f = ShortFlag(set, word[i]);
    if (f == nullptr) return false;
    if (!f->is_bool()) return i + 1 == word.size();
  }
  return false;
}

// A function name made of the application name (shell names allow only [A-Za-z0-9_]).
std::string FunctionName(const std::string& app) {
  // An underscore comes first and each other byte is replaced, so "my-app" gives "_my_app".
  std::string out = "_";
  for (char c : app) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  return out;
}

// Single-quotes a word for the shell.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string Completions(const FlagSet& set, const std::vector<std::string>& words) {
  const std::string cur = words.empty() ? std::string() : words.back();
  const size_t before = words.empty() ? 0 : words.size() - 1;
  // Words after "--" are arguments, so no flag is offered.
  for (size_t i = 0; i < before; ++i) {
    if (words[i] == "--") return {};
  }
  // An empty answer leaves the value to the shell's own completion.
  if (before > 0 && ExpectsValue(set, words[before - 1])) return {};
  if (cur.find('=') != std::string::npos) return {};
  if (!cur.empty() && cur[0] != '-') return {};
  std::string out;
  for (const auto& f : set.flags()) {
    if (f->hidden()) continue;
    const std::string name = "--" + f->name();
    if (name.starts_with(cur)) out += name + "\n";
  }
  // Negated forms of boolean flags appear only once the word starts with --no-, so a plain prefix
  // such as --n does not double the list.
  if (cur.starts_with("--no-")) {
    for (const auto& f : set.flags()) {
      if (f->hidden() || !f->is_bool()) continue;
      const std::string name = "--no-" + f->name();
      if (name.starts_with(cur)) out += name + "\n";
    }
  }
  return out;
}

std::string BashCompletionScript(const std::string& app_name) {
  const std::string fn = FunctionName(app_name) + "_bash_autocomplete";
  return fn +
         "() {\n"
         "    local cur opts\n"
         "    COMPREPLY=()\n"
         "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    opts=$(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:COMP_CWORD}\" "
         "2>/dev/null)\n"
         "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
         "    return 0\n"
         "}\n"
         "complete -F " +
         fn + " -o default " + ShellQuote(app_name) + "\n";
}

std::string ZshCompletionScript(const std::string& app_name) {
  const std::string fn = FunctionName(app_name);
  // The answer is split one entry per line. The funcstack test runs the function directly when zsh
  // autoloads it under its own name, and registers it with compdef when the file is sourced.
  return "#compdef " + app_name + "\n\n" + fn +
         "() {\n"
         "  local -a opts\n"
         "  opts=(${(f)\"$(${~words[1]} --completion-bash \"${(@)words[2,CURRENT]}\" "
         "2>/dev/null)\"})\n"
         "  if (( ${#opts} )); then\n"
         "    compadd -- \"${opts[@]}\"\n"
         "  else\n"
         "    _files\n"
         "  fi\n"
         "}\n\n"
         "if [[ \"${funcstack[1]}\" == \"" +
         fn +
         "\" ]]; then\n"
         "  " +
         fn +
         " \"$@\"\n"
         "else\n"
         "  compdef " +
         fn + " " + ShellQuote(app_name) +
         "\n"
         "fi\n";
}

}  // namespace marlquist::platform::flags
