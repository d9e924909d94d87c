#pragma once
// A set of command-line flags in registration order, with the parser's own flags: help and the
// hidden help-long, help-man, completion-bash, completion-script-bash and
// completion-script-zsh. Parse reads an argument list against the set and says what the
// process should do; it prints nothing and never exits, so callers decide how to act on it.
//
// Registration and parsing happen on the main thread during start-up; afterwards flag values
// are only read.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flag.h"

namespace marlquist::platform::flags {

// Output widths for the help: COLUMNS, else the terminal width, else 80 (see DetectWidths).
struct Widths {
  int err = 80;  // standard error, where the help goes
  int out = 80;  // standard output, where the long help goes
};

// What a parse asks of the process.
struct Outcome {
  bool exit = false;  // end the process after writing the texts below
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

class FlagSet {
 public:
  explicit FlagSet(std::string app_name, std::string description = {});
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Adds a flag; a long name registered twice is a programming fault.
  Flag& Add(std::string name, Type type, std::string help);
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;

  const std::string& app_name() const { return app_name_; }
  const std::string& description() const { return description_; }
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

  // Parses `args` (without the program path). On success every flag holds its value and the
  // outcome says continue; otherwise the flags keep their previous values.
  Outcome Parse(const std::vector<std::string>& args, const Widths& widths);

 private:
  struct Match;
  struct Scan;

  Scan ScanArgs(const std::vector<std::string>& args) const;
  Outcome Refuse(const std::string& reason) const;
  void CheckDefinitions() const;

  std::string app_name_;
  std::string description_;
  std::vector<std::unique_ptr<Flag>> flags_;
  Flag* help_;
  Flag* help_long_;
  Flag* help_man_;
  Flag* completion_;
  Flag* script_bash_;
  Flag* script_zsh_;
};

}  // namespace marlquist::platform::flags
