/*
 * Registers flags and parses an argument list in two stages. A Scanner walks the arguments through
 * ArgReader into a Scan of matches and stops at the first refusal or at --completion-bash. Parse
 * then converts the defaults and the matched values into staged copies and commits them to the
 * Flag objects only once nothing has been refused, so a failed parse leaves earlier values
 * untouched. The outcomes are ranked in a fixed order: the hidden output flags, then scan
 * refusals, then --help, then value errors. Flags are held by unique_ptr, so references returned
 * by Add stay valid as the vector grows.
 */
#include "platform/flags/flag_set.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/base/quote.h"
#include "platform/flags/arg_reader.h"
#include "platform/flags/completion.h"
#include "platform/flags/convert.h"
#include "platform/flags/help.h"

namespace marlquist::platform::flags {

// One matched occurrence of a flag. negated is set only by a long --no-<name> of a boolean, and
// value stays empty for booleans.
struct FlagSet::Match {
  Flag* flag;
  bool negated;
  std::string value;
};

// The tokens of one argument list up to the first one that cannot be matched.
struct FlagSet::Scan {
  std::vector<Match> matches;
  std::optional<std::string> refusal;
  // Set when a non-negated --completion-bash is matched; it holds the arguments left in the
  // reader, and Run stops scanning once it is set.
  std::optional<std::vector<std::string>> completion_words;
};

namespace {

// Definition errors are programming faults, so they abort instead of becoming an Outcome.
void Fault(const std::string& what) {
  std::fprintf(stderr, "flag set: %s\n", what.c_str());
  std::abort();
}

// One flag's value while a parse is under way; committed only when the parse succeeds.
struct Staged {
  std::string text;
  bool boolean = false;
  base::Duration duration{0};
  int64_t integer = 0;
};

// Writes the converted text into the field of `out` that matches f's type and returns an error
// message, or nullopt on success. A boolean given on the command line ignores `text` and takes
// !negated. Only a boolean default parses its text, accepting true, 1, false or 0, so
// Default("yes") is reported as a value error on every parse.
std::optional<std::string> Convert(const Flag& f, const std::string& text, bool negated,
                                   bool from_default, Staged& out) {
  switch (f.type()) {
    case Type::kText:
      out.text = text;
      return std::nullopt;
    case Type::kBool:
      if (!from_default) {
        out.boolean = !negated;
      } else if (text == "true" || text == "1") {
        out.boolean = true;
      } else if (text == "false" || text == "0") {
        out.boolean = false;
      } else {
        // Operators' scripts match this conversion-error text: keep it byte for byte.
        return "strconv.ParseBool: parsing " + base::Quote(text) + ": invalid syntax";
      }
      return std::nullopt;
    case Type::kDuration: {
      auto d = base::ParseDuration(text);
      if (!d.ok()) return d.error().message();
      out.duration = *d;
      return std::nullopt;
    }
    case Type::kInteger: {
      auto i = ParseTruncatedInteger(text);
      if (!i.ok()) return i.error().message();
      out.integer = *i;
      return std::nullopt;
    }
  }
  // Reached only if the type holds a value outside the enumerators; it reports success.
  return std::nullopt;
}

}  // namespace

// Registers the parser's own flags first, so they lead flags_ and any later Add of the same names
// faults as a duplicate. Of these, only help is left visible in the help texts.
FlagSet::FlagSet(std::string app_name, std::string description)
    : app_name_(std::move(app_name)), description_(std::move(description)) {
  help_ = &Add("help", Type::kBool,
               "Show context-sensitive help (also try --help-long and --help-man).");
  help_long_ = &Add("help-long", Type::kBool, "Generate long help.").Hidden();
  help_man_ = &Add("help-man", Type::kBool, "Generate a man page.").Hidden();
  completion_ =
      &Add("completion-bash", Type::kBool, "Output possible completions for the given args.")
           .Hidden();
  script_bash_ =
      &Add("completion-script-bash", Type::kBool, "Generate completion script for bash.").Hidden();
  script_zsh_ =
      &Add("completion-script-zsh", Type::kBool, "Generate completion script for ZSH.").Hidden();
}

Flag& FlagSet::Add(std::string name, Type type, std::string help) {
  // The scanner splits --name=value at the first '=', so a name with '=' could never match. A
  // leading '-' is refused too, and so is an empty name.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    Fault("invalid flag name '" + name + "'");
  }
  if (Lookup(name) != nullptr) Fault("flag '" + name + "' registered twice");
  flags_.push_back(std::make_unique<Flag>(std::move(name), type, std::move(help)));
  return *flags_.back();
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  // The non-const lookup only reads, so this one body serves both overloads.
  return const_cast<FlagSet*>(this)->Lookup(name);
}

void FlagSet::CheckDefinitions() const {
  // Short letters are checked at parse time, because they can be set in any order after Add. The
  // pairwise scan is quadratic, and 0, which means no short form, is exempt.
  for (size_t i = 0; i < flags_.size(); ++i) {
    for (size_t j = i + 1; j < flags_.size(); ++j) {
      if (flags_[i]->short_name() != 0 && flags_[i]->short_name() == flags_[j]->short_name()) {
        Fault("short form '" + std::string(1, flags_[i]->short_name()) + "' registered twice");
      }
    }
  }
}

namespace {

// Walks the arguments for FlagSet::ScanArgs; stops at the first refusal.
class Scanner {
 public:
  Scanner(const FlagSet& set, const std::vector<std::string>& args, const Flag* completion)
      : set_(set), reader_(args), completion_(completion) {}

  template <typename ScanT>
  void Run(ScanT& scan);

 private:
  // Linear search by letter, in registration order; CheckDefinitions has made each letter unique
  // by the time a scan runs.
  Flag* Short(char32_t letter) const {
    for (const auto& f : set_.flags()) {
      if (f->short_name() != 0 && static_cast<char32_t>(f->short_name()) == letter) {
        return f.get();
      }
    }
    return nullptr;
  }

  // The value of a non-boolean flag taken from the next argument.
  std::optional<std::string> NextValue(const std::string& token, std::string& refusal) {
    // A missing next argument, or one that starts with '-', is refused, so a value such as -5 must
    // be written as --n=-5 or attached in a cluster as -n-5. An empty argument is accepted as an
    // empty value.
    auto next = reader_.Next();
    if (!next.ok()) {
      refusal = next.error().message();
      return std::nullopt;
    }
    if (!next->has_value() || (!(*next)->empty() && (**next)[0] == '-')) {
      refusal = "expected argument for flag '" + token + "'";
      return std::nullopt;
    }
    return std::move(**next);
  }

  template <typename ScanT>
  bool Long(const std::string& arg, ScanT& scan);
  template <typename ScanT>
  bool Cluster(const std::string& arg, ScanT& scan);

  const FlagSet& set_;
  ArgReader reader_;
  const Flag* completion_;
};

template <typename ScanT>
void Scanner::Run(ScanT& scan) {
  for (;;) {
    auto next = reader_.Next();
    if (!next.ok()) {
      scan.refusal = next.error().message();
      return;
    }
    if (!next->has_value()) return;
    const std::string arg = std::move(**next);
    // The first "--" ends flag parsing and is consumed. After it every argument, including a
    // second "--", falls to the final branch.
    if (!reader_.flags_ended() && arg == "--") {
      reader_.EndFlags();
      continue;
    }
    bool go_on;
    // A long flag needs at least one character after "--", and a lone "-" is neither long nor a
    // cluster.
    if (!reader_.flags_ended() && arg.size() > 2 && arg.starts_with("--")) {
      go_on = Long(arg, scan);
    } else if (!reader_.flags_ended() && arg.size() > 1 && arg[0] == '-') {
      go_on = Cluster(arg, scan);
    } else {
      // There are no positional arguments, so the first one, even after "--", ends the scan with a
      // refusal.
      scan.refusal = "unexpected " + arg;
      go_on = false;
    }
    // The scan also stops after the completion flag, because the words that remain belong to the
    // completion request.
    if (!go_on || scan.completion_words) return;
  }
}

template <typename ScanT>
bool Scanner::Long(const std::string& arg, ScanT& scan) {
  // For "--timeout=5s", body is "timeout=5s", eq is 7 and name is "timeout". Without '=', eq is
  // npos and name is the whole body.
  const std::string body = arg.substr(2);
  const size_t eq = body.find('=');
  const std::string name = body.substr(0, eq);
  const std::string token = "--" + name;
  Flag* f = const_cast<Flag*>(set_.Lookup(name));
  bool negated = false;
  // --no-X resolves to X only when no flag is literally named no-X and X is boolean. Otherwise it
  // is refused under the token --no-X.
  if (f == nullptr && name.starts_with("no-")) {
    f = const_cast<Flag*>(set_.Lookup(std::string_view(name).substr(3)));
    if (f != nullptr && !f->is_bool()) f = nullptr;
    negated = true;
  }
  if (f == nullptr) {
    scan.refusal = "unknown long flag '" + token + "'";
    return false;
  }
  if (f->is_bool()) {
    // Recorded before the '=' check, so Parse still sees the flag: "--help-man=x" yields the man
    // page, because hidden flags act before a refusal.
    scan.matches.push_back({f, negated, {}});
    if (eq != std::string::npos) {
      // A boolean takes no value: what follows "=" stands as a positional argument.
      scan.refusal = "unexpected " + body.substr(eq + 1);
      return false;
    }
    if (f == completion_ && !negated) scan.completion_words = reader_.Rest();
    return true;
  }
  std::string value;
  if (eq != std::string::npos) {
    value = body.substr(eq + 1);
  } else {
    std::string refusal;
    auto v = NextValue(token, refusal);
    if (!v) {
      scan.refusal = refusal;
      return false;
    }
    value = std::move(*v);
  }
  scan.matches.push_back({f, false, std::move(value)});
  return true;
}

template <typename ScanT>
bool Scanner::Cluster(const std::string& arg, ScanT& scan) {
  // Each letter is decoded as one UTF-8 rune. An invalid sequence gives a negative rune, matches
  // no flag and is reported with a fixed placeholder in place of the letter.
  std::string_view rest = std::string_view(arg).substr(1);
  while (!rest.empty()) {
    const base::DecodedRune d = base::DecodeRune(rest);
    const std::string letter = d.rune < 0 ? "\xEF\xBF\xBD" : std::string(rest.substr(0, d.size));
    Flag* f = d.rune < 0 ? nullptr : Short(static_cast<char32_t>(d.rune));
    rest.remove_prefix(static_cast<size_t>(d.size));
    const std::string token = "-" + letter;
    if (f == nullptr) {
      scan.refusal = "unknown short flag '" + token + "'";
      return false;
    }
    // Booleans may be followed by more letters, so "-vq" matches v and then q.
    if (f->is_bool()) {
      scan.matches.push_back({f, false, {}});
      continue;
    }
    std::string value;
    // The first non-boolean letter takes the rest of the argument as its value: with boolean -v
    // and text -o, "-vofile" gives o the value "file". With nothing left, the value comes from the
    // next argument.
    if (!rest.empty()) {
      value = std::string(rest);
    } else {
      std::string refusal;
      auto v = NextValue(token, refusal);
      if (!v) {
        scan.refusal = refusal;
        return false;
      }
      value = std::move(*v);
    }
    scan.matches.push_back({f, false, std::move(value)});
    // Returns at once, because the remainder of the argument was this letter's value.
    return true;
  }
  return true;
}

}  // namespace

FlagSet::Scan FlagSet::ScanArgs(const std::vector<std::string>& args) const {
  Scan scan;
  Scanner(*this, args, completion_).Run(scan);
  return scan;
}

Outcome FlagSet::Refuse(const std::string& reason) const {
  // Refusals exit with status 1 and write to standard error, for example "app: error: unknown long
  // flag '--x', try --help".
  return Outcome{true, 1, {}, app_name_ + ": error: " + reason + ", try --help\n"};
}

Outcome FlagSet::Parse(const std::vector<std::string>& args, const Widths& widths) {
  // Runs on every parse, so a duplicate short letter aborts here rather than at registration.
  CheckDefinitions();
  const Scan scan = ScanArgs(args);

  // Defaults first, converted as if given, then the given values in command-line order.
  std::vector<Staged> staged(flags_.size());
  std::vector<bool> seen(flags_.size(), false);
  // Maps a matched Flag* back to its slot. Every match comes from this set's own flags, so it
  // always finds one.
  auto index = [&](const Flag* f) {
    for (size_t i = 0; i < flags_.size(); ++i) {
      if (flags_[i].get() == f) return i;
    }
    return flags_.size();
  };
  std::optional<std::string> value_error;
  // Every default is converted, even for a flag that is also given, so a bad default is still
  // reported. Across all steps only the first error is kept.
  for (size_t i = 0; i < flags_.size(); ++i) {
    const auto& def = flags_[i]->default_text();
    if (!def) continue;
    auto e = Convert(*flags_[i], *def, false, true, staged[i]);
    if (e && !value_error) value_error = std::move(e);
  }
  for (const Match& m : scan.matches) {
    const size_t i = index(m.flag);
    // A flag given twice is an error even when both values agree, and "--v --no-v" counts as a
    // repeat. The first value stays staged.
    if (seen[i]) {
      if (!value_error) value_error = "flag '" + m.flag->name() + "' cannot be repeated";
      continue;
    }
    seen[i] = true;
    auto e = Convert(*m.flag, m.value, m.negated, false, staged[i]);
    if (e && !value_error) value_error = std::move(e);
  }

  // The parser's own hidden flags act first, whatever else the command line holds.
  for (const Match& m : scan.matches) {
    // Checked in command-line order: the first hidden output flag wins, and it acts even if the
    // rest of the command line is invalid. A negated one, such as --no-help-man, triggers nothing.
    if (m.negated) continue;
    if (m.flag == help_long_) return Outcome{true, 0, FormatLongHelp(*this, widths.out), {}};
    if (m.flag == help_man_) return Outcome{true, 0, FormatManPage(*this), {}};
    if (m.flag == script_bash_) return Outcome{true, 0, BashCompletionScript(app_name_), {}};
    if (m.flag == script_zsh_) return Outcome{true, 0, ZshCompletionScript(app_name_), {}};
    if (m.flag == completion_ && scan.completion_words) {
      return Outcome{true, 0, Completions(*this, *scan.completion_words), {}};
    }
  }
  // A scan refusal outranks --help, and --help outranks value errors: "--help --timeout=x" shows
  // the help, but "--help bogus" is refused.
  if (scan.refusal) return Refuse(*scan.refusal);
  for (const Match& m : scan.matches) {
    if (m.flag == help_ && !m.negated) return Outcome{true, 0, {}, FormatHelp(*this, widths.err)};
  }
  if (value_error) return Refuse(*value_error);

  // Commit: every flag is overwritten, so a flag that is neither given nor defaulted returns to
  // its zero value.
  for (size_t i = 0; i < flags_.size(); ++i) {
    Flag& f = *flags_[i];
    f.text_ = std::move(staged[i].text);
    f.bool_ = staged[i].boolean;
    f.duration_ = staged[i].duration;
    f.integer_ = staged[i].integer;
  }
  return Outcome{};
}

}  // namespace marlquist::platform::flags
