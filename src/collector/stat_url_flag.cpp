/*
 * Defines the stat_url flag, registers it on the process command line with the default URL, and
 * reads its value back.
 */
#include "collector/stat_url_flag.h"

#include "platform/flags/command_line.h"
#include "platform/flags/handle.h"

namespace marlquist::collector {

namespace {

constinit platform::flags::Handle<std::string> stat_url("stat_url");

}  // namespace

void RegisterStatUrlFlag() {
  stat_url.Add(platform::flags::CommandLine(), "STAT URL to fetch NGINX-RTMP status")
      .Default(kDefaultStatUrl);
}

const std::string& StatUrlFlag() {
  return stat_url.value();
}

}  // namespace marlquist::collector
