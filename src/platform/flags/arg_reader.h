#pragma once
// Reads the process arguments one at a time, replacing each "@file" argument where it stands by
// the lines of that file (one argument per line, lines beginning with "#" skipped). Once the
// parser has met "--" it calls EndFlags, and later arguments are returned as they are.
//
// Used by one FlagSet::Parse at a time, on the thread that parses.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace marlquist::platform::flags {

// The longest line of an arguments file, its line end included.
inline constexpr size_t kMaxArgsLine = 64 * 1024;

// Reads the lines of an arguments file. Errors are the refusal reasons of a failed expansion.
base::Result<std::vector<std::string>> ReadArgsFile(const std::string& path);

class ArgReader {
 public:
  explicit ArgReader(const std::vector<std::string>& args) : pending_(args.begin(), args.end()) {}

  // The next argument, or std::nullopt when none is left.
  base::Result<std::optional<std::string>> Next();
  void EndFlags() { flags_ended_ = true; }
  bool flags_ended() const { return flags_ended_; }
  // The arguments not read yet, as they stand.
  std::vector<std::string> Rest() const { return {pending_.begin(), pending_.end()}; }

 private:
  // A file that names itself would otherwise expand for ever.
  static constexpr int kMaxExpansions = 64;

  std::deque<std::string> pending_;
  bool flags_ended_ = false;
  int expansions_ = 0;
};

}  // namespace marlquist::platform::flags
