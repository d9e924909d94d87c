#include "server/load_config.h"

#include <fmt/format.h>

#include "config/settings.h"
#include "exporter/unpack.h"
#include "logger/logger.h"
#include "platform/base/quote.h"
#include "platform/base/read_file.h"
#include "platform/yaml/document.h"
#include "server/route_keys.h"

namespace marlquist::server {

namespace {

namespace yaml = platform::yaml;

// A web_config_file that is not a scalar is a misfit like any other, but one that must not end
// in plain, open HTTP. Only the last of repeated keys counts, as in decoding.
platform::base::Status CheckWebConfigKey(const yaml::Document& doc) {
  if (doc.root() == nullptr) return {};
  const platform::yaml::Node& top = *doc.root();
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

// Warns of each top-level key that neither record reads: a mistyped key is otherwise dropped
// without a word, and a mistyped web_config_file leaves the endpoint open.
void WarnUnknownKeys(const yaml::Document& doc) {
  const yaml::Node* top = doc.root();
  if (top == nullptr || top->kind != yaml::Kind::kMapping) return;
  exporter::Config config;
  config::Settings settings;
  const yaml::Record config_fields = exporter::ConfigFields(config);
  const yaml::Record settings_fields = exporter::SettingsFields(settings);
  for (const auto& [key, value] : top->entries) {
    if (key->kind != yaml::Kind::kScalar) continue;
    if (config_fields.Has(key->value) || settings_fields.Has(key->value)) continue;
    if (IsRouteKey(key->value)) continue;
    MQ_WARNF("Unknown key {} on line {} of the config file is not read",
             platform::base::Quote(key->value), key->line);
  }
}

// The top-level keys of a text the YAML parser refused, found line by line: a line that starts
// at its first column with a plain or quoted key followed by ':'. As "key (line N)" items.
std::string KeysNotRead(std::string_view text) {
  std::string out;
  int line_no = 0;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const bool quoted = line[0] == '\'' || line[0] == '"';
    // Indented lines, comments, directives, sequences, flow and other node forms.
    if (!quoted && std::string_view(" \t#-%[{?&*!|>").find(line[0]) != std::string_view::npos) {
      continue;
    }
    std::string_view key;
    if (quoted) {
      const std::size_t close = line.find(line[0], 1);
      if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ':') {
        continue;
      }
      key = line.substr(1, close - 1);
    } else {
      std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos && line.back() == ':') colon = line.size() - 1;
      if (colon == std::string_view::npos) continue;
      key = line.substr(0, colon);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    }
    if (key.empty()) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} (line {})", platform::base::Quote(key), line_no);
  }
  return out;
}

}  // namespace

platform::base::Status LoadConfig(const std::string& path, exporter::Config& config) {
  auto text = platform::base::ReadFile(path);
  if (!text.ok()) {
    MQ_ERRORF("Failed to read config file: {}", text.error().message());
    MQ_INFOF("Use default config");
    return {};
  }
  auto doc = yaml::Document::Parse(*text);
  if (doc.ok()) WarnUnknownKeys(*doc);
  auto st = platform::yaml::DecodeDocument(*text, exporter::ConfigFields(config),
                                           platform::yaml::NoDocument::kAccept);
  if (!st.ok()) {
    MQ_ERRORF("Failed to parse config file: {}", st.error().message());
    if (doc.ok()) {
      if (auto key = CheckWebConfigKey(*doc); !key.ok()) return key;
    }
    MQ_INFOF("Use default config");
    // A text the parser refused applied nothing: each key in it is left at its default,
    // web_config_file (TLS, basic auth) included.
    if (!doc.ok()) {
      if (std::string keys = KeysNotRead(*text); !keys.empty()) {
        MQ_WARNF("Keys of the config file not read: {}", keys);
      }
    }
    return {};
  }
  MQ_INFOF("Loaded config file from: {}", path);
  MQ_INFOF("CommonConfig file loaded");
  return {};
}

}  // namespace marlquist::server
