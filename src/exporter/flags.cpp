/*
 * Registers the config-path flag, whose default is kDefaultConfigPath, and reads its value back
 * after a parse.
 */
#include "exporter/flags.h"

#include "platform/flags/command_line.h"
#include "platform/flags/handle.h"

namespace marlquist::exporter {

namespace {

constinit platform::flags::Handle<std::string> config_path("config");

}  // namespace

void RegisterFlags() {
  platform::flags::FlagSet& set = platform::flags::CommandLine();
  // The Lookup result is dereferenced without a check, so the flag set must already hold help.
  set.Lookup("help")->Short('h');
  config_path.Add(set, "Configuration file").Short('c').Default(kDefaultConfigPath);
}

const std::string& ConfigPathFlag() {
  return config_path.value();
}

}  // namespace marlquist::exporter
