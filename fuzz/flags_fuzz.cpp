// Command lines come from operators and from argument files. The input is an argument vector
// (arguments separated by NUL bytes), then two NUL bytes, then the contents of an arguments
// file; every "@" argument or line names that one file, so no other file is ever read. Checks
// that parsing never crashes, that a refusal is the one documented line, and that the help and
// completion texts can be built for whatever was parsed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/completion.h"
#include "platform/flags/flag_set.h"
#include "platform/flags/help.h"

namespace flags = marlquist::platform::flags;

namespace {

const std::string& ArgsFile() {
  static const std::string path = "/tmp/flags_fuzz_args_" + std::to_string(::getpid());
  return path;
}

// Points every "@" reference at the fuzzer's own file.
std::string Confine(std::string_view s) {
  return !s.empty() && s[0] == '@' ? "@" + ArgsFile() : std::string(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t split = in.find(std::string_view("\0\0", 2));
  const std::string_view argv_part = in.substr(0, split);
  const std::string_view file_part =
      split == std::string_view::npos ? std::string_view() : in.substr(split + 2);

  std::vector<std::string> args;
  for (size_t start = 0; start <= argv_part.size() && !argv_part.empty();) {
    const size_t end = std::min(argv_part.find('\0', start), argv_part.size());
    args.push_back(Confine(argv_part.substr(start, end - start)));
    start = end + 1;
  }
  std::string file;
  for (size_t start = 0; start < file_part.size();) {
    const size_t end = std::min(file_part.find('\n', start), file_part.size());
    file += Confine(file_part.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  std::ofstream(ArgsFile(), std::ios::binary | std::ios::trunc) << file;

  flags::FlagSet set("prog");
  set.Lookup("help")->Short('h');
  set.Add("verbose", flags::Type::kBool, "Talk more.").Short('v');
  set.Add("config", flags::Type::kText, "Configuration file").Short('c').Default("/etc/p.yaml");
  set.Add("name", flags::Type::kText, "A name");
  set.Add("interval", flags::Type::kDuration, "Interval").Default("1s");
  set.Add("size", flags::Type::kInteger, "Size").Default("100");
  const int width = size > 0 ? static_cast<int>(data[0]) - 40 : 80;
  const flags::Outcome o = set.Parse(args, flags::Widths{width, width});
  ::unlink(ArgsFile().c_str());
  if (o.exit && o.status == 1) {
    if (o.err.rfind("prog: error: ", 0) != 0 || !o.err.ends_with(", try --help\n")) std::abort();
  } else if (o.exit && o.status != 0) {
    std::abort();
  }
  (void)flags::Completions(set, args);
  (void)flags::FormatHelp(set, width);
  return 0;
}
