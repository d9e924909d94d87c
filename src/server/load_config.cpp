#include "server/load_config.h"

#include "exporter/unpack.h"
#include "logger/logger.h"
#include "platform/base/read_file.h"
#include "platform/yaml/document.h"

namespace marlquist::server {

namespace {

// A web_config_file that is not a scalar is a misfit like any other, but one that must not end
// in plain, open HTTP. Only the last of repeated keys counts, as in decoding.
platform::base::Status CheckWebConfigKey(std::string_view text) {
  auto doc = platform::yaml::Document::Parse(text);
  if (!doc.ok() || doc->root() == nullptr) return {};
  const platform::yaml::Node& top = *doc->root();
  if (top.kind != platform::yaml::Kind::kMapping) return {};
  const platform::yaml::Node* value = nullptr;
  for (const auto& [key, v] : top.entries) {
    if (key->kind == platform::yaml::Kind::kScalar && key->value == "web_config_file") value = v;
  }
  if (value == nullptr || value->kind == platform::yaml::Kind::kNull ||
      value->kind == platform::yaml::Kind::kScalar) {
    return {};
  }
  return platform::base::Error(
      fmt::format("web_config_file on line {} is not a file name", value->line));
}

}  // namespace

platform::base::Status LoadConfig(const std::string& path, exporter::Config& config) {
  auto text = platform::base::ReadFile(path);
  if (!text.ok()) {
    MQ_ERRORF("Failed to read config file: {}", text.error().message());
    MQ_INFOF("Use default config");
    return {};
  }
  auto st = platform::yaml::DecodeDocument(*text, exporter::ConfigFields(config),
                                           platform::yaml::NoDocument::kAccept);
  if (!st.ok()) {
    MQ_ERRORF("Failed to parse config file: {}", st.error().message());
    if (auto key = CheckWebConfigKey(*text); !key.ok()) return key;
    MQ_INFOF("Use default config");
    return {};
  }
  MQ_INFOF("Loaded config file from: {}", path);
  MQ_INFOF("CommonConfig file loaded");
  return {};
}

}  // namespace marlquist::server
