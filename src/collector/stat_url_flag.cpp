#include "collector/stat_url_flag.h"

#include <cstdio>
#include <cstdlib>

#include "platform/flags/command_line.h"

namespace marlquist::collector {

namespace {

platform::flags::Flag*& StatUrl() {
  static platform::flags::Flag* flag = nullptr;
  return flag;
}

}  // namespace

void RegisterStatUrlFlag() {
  StatUrl() =
      &platform::flags::CommandLine()
           .Add("stat_url", platform::flags::Type::kText, "STAT URL to fetch NGINX-RTMP status")
           .Default(kDefaultStatUrl);
}

const std::string& StatUrlFlag() {
  if (StatUrl() == nullptr) {
    std::fputs("stat_url read before RegisterStatUrlFlag\n", stderr);
    std::abort();
  }
  return StatUrl()->text();
}

}  // namespace marlquist::collector
