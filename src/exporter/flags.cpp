#include "exporter/flags.h"

#include <cstdio>
#include <cstdlib>

#include "platform/flags/command_line.h"

namespace marlquist::exporter {

namespace {

platform::flags::Flag*& ConfigFlag() {
  static platform::flags::Flag* flag = nullptr;
  return flag;
}

}  // namespace

void RegisterFlags() {
  platform::flags::FlagSet& set = platform::flags::CommandLine();
  set.Lookup("help")->Short('h');
  ConfigFlag() = &set.Add("config", platform::flags::Type::kText, "Configuration file")
                      .Short('c')
                      .Default(kDefaultConfigPath);
}

const std::string& ConfigPathFlag() {
  if (ConfigFlag() == nullptr) {
    std::fputs("config flag read before RegisterFlags\n", stderr);
    std::abort();
  }
  return ConfigFlag()->text();
}

}  // namespace marlquist::exporter
