#include "server/load_config.h"

#include "exporter/unpack.h"
#include "logger/logger.h"
#include "platform/base/read_file.h"

namespace marlquist::server {

void LoadConfig(const std::string& path, exporter::Config& config) {
  auto text = platform::base::ReadFile(path);
  if (!text.ok()) {
    MQ_ERRORF("Failed to read config file: {}", text.error().message());
    MQ_INFOF("Use default config");
    return;
  }
  auto st = platform::yaml::DecodeDocument(*text, exporter::ConfigFields(config),
                                           platform::yaml::NoDocument::kAccept);
  if (!st.ok()) {
    MQ_ERRORF("Failed to parse config file: {}", st.error().message());
    MQ_INFOF("Use default config");
    return;
  }
  MQ_INFOF("Loaded config file from: {}", path);
  MQ_INFOF("CommonConfig file loaded");
}

}  // namespace marlquist::server
