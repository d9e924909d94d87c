/*
 * Decodes the route keys, probe_targets and health_endpoints, from the configuration file's YAML
 * tree. LoadRouteKeys reads and parses the file, DecodeRouteKeys takes the last top-level
 * occurrence of each key, and DecodeTargets turns each name/mapping pair into a ProbeTarget
 * through DecodeTarget. DecodeTarget binds a TargetFields to a yaml::Record, refuses unknown keys
 * before applying it, then validates the URL and reads the ca_file and password_file. Any fault
 * returns an error naming the key or target and its line; only a missing or unparsable file gives
 * an empty result without error.
 */
#include "server/route_keys.h"

#include <fmt/format.h>

#include "platform/base/quote.h"
#include "platform/base/read_file.h"
#include "platform/yaml/record.h"
#include "platform/yaml/scalar.h"
#include "util/validate_uri.h"

namespace marlquist::server {

namespace {

namespace yaml = platform::yaml;
using platform::base::Error;
using platform::base::Quote;
using platform::base::Result;

constexpr std::string_view kProbeTargets = "probe_targets";
constexpr std::string_view kHealthEndpoints = "health_endpoints";

// Filled through the pointers the records below hold, so it must outlive them and stay in place
// while a record is applied.
struct TargetFields {
  std::string stat_url;
  bool insecure = false;
  std::string ca_file;
  std::string username;
  std::string password_file;
};

// Also built alone in DecodeTarget to check basic_auth's keys, which UnknownKey on the outer
// mapping does not reach.
yaml::Record AuthRecord(TargetFields& f) {
  return yaml::Record("basic_auth")
      .Text("username", &f.username)
      .Text("password_file", &f.password_file);
}

yaml::Record TargetRecord(TargetFields& f) {
  return yaml::Record("probe target")
      .Text("stat_url", &f.stat_url)
      .Boolean("insecure", &f.insecure)
      .Text("ca_file", &f.ca_file)
      .Nested("basic_auth", AuthRecord(f));
}

// The first key of `node` (a mapping) that `record` does not read, or nullptr.
const yaml::Node* UnknownKey(const yaml::Node& node, const yaml::Record& record) {
  // A non-scalar key counts as unknown, so a mapping used as a key is refused here.
  for (const auto& [key, value] : node.entries) {
    if (key->kind != yaml::Kind::kScalar || !record.Has(key->value)) return key;
  }
  return nullptr;
}

Result<ProbeTarget> DecodeTarget(const yaml::Node& key, const yaml::Node& value) {
  const std::string& name = key.value;
  auto fail = [&](const std::string& why) {
    return Error(fmt::format("probe target {} on line {}: {}", Quote(name), key.line, why));
  };
  if (value.kind != yaml::Kind::kMapping) return fail("not a mapping");
  TargetFields f;
  const yaml::Record record = TargetRecord(f);
  if (const yaml::Node* k = UnknownKey(value, record)) {
    return fail(fmt::format("unknown key {} on line {}", Quote(k->value), k->line));
  }
  // Only basic_auth's own keys are checked here; a basic_auth that is not a mapping is left for
  // Apply to report.
  for (const auto& [k, v] : value.entries) {
    if (k->value == "basic_auth" && v->kind == yaml::Kind::kMapping) {
      // A throwaway target, since the record is used only for its key list.
      TargetFields scratch;
      if (const yaml::Node* bad = UnknownKey(*v, AuthRecord(scratch))) {
        return fail(fmt::format("unknown key {} on line {}", Quote(bad->value), bad->line));
      }
    }
  }
  std::vector<std::string> misfits;
  // Of the faults Apply collects, only the first is reported.
  record.Apply(value, misfits);
  if (!misfits.empty()) return fail(misfits.front());
  if (f.stat_url.empty()) return fail("stat_url is missing");
  if (auto st = util::ValidateURI(f.stat_url); !st.ok()) {
    return fail(fmt::format("stat_url: {}", st.error().message()));
  }
  ProbeTarget t{name, f.stat_url, {}};
  t.options.insecure = f.insecure;
  // The CA file is read only to prove it is readable at start-up; the path, not its text, is kept.
  if (!f.ca_file.empty()) {
    if (auto ca = platform::base::ReadFile(f.ca_file); !ca.ok()) {
      return fail(fmt::format("ca_file: {}", ca.error().message()));
    }
    t.options.ca_file = f.ca_file;
  }
  // Exactly one of the two given is a fault; neither given means no basic auth.
  if (f.username.empty() != f.password_file.empty()) {
    return fail("basic_auth needs both username and password_file");
  }
  if (!f.password_file.empty()) {
    auto password = platform::base::ReadFile(f.password_file);
    if (!password.ok()) return fail(fmt::format("password_file: {}", password.error().message()));
    std::string& p = *password;
    // Drops "\n", then "\r": "pw\r\n" becomes "pw", "pw\n\n" becomes "pw\n".
    if (p.ends_with('\n')) p.pop_back();
    if (p.ends_with('\r')) p.pop_back();
    t.options.username = f.username;
    t.options.password = std::move(p);
  }
  return t;
}

Result<std::vector<ProbeTarget>> DecodeTargets(const yaml::Node& value) {
  if (value.kind != yaml::Kind::kMapping) {
    return Error(
        fmt::format("probe_targets on line {} is not a mapping of names to targets", value.line));
  }
  std::vector<ProbeTarget> targets;
  for (const auto& [key, v] : value.entries) {
    if (key->kind != yaml::Kind::kScalar || key->value.empty()) {
      return Error(
          fmt::format("probe_targets on line {}: a target's name must be a non-empty "
                      "text",
                      key->line));
    }
    // Names are compared exactly; the second occurrence is the one reported.
    for (const ProbeTarget& t : targets) {
      if (t.name == key->value) {
        return Error(fmt::format("probe target {} on line {}: the name is given twice",
                                 Quote(key->value), key->line));
      }
    }
    auto t = DecodeTarget(*key, *v);
    if (!t.ok()) return t.error();
    targets.push_back(std::move(*t));
  }
  return targets;
}

}  // namespace

bool IsRouteKey(std::string_view key) {
  return key == kProbeTargets || key == kHealthEndpoints;
}

Result<RouteKeys> DecodeRouteKeys(const yaml::Document& doc) {
  RouteKeys keys;
  const yaml::Node* top = doc.root();
  // A missing or non-mapping root gives the defaults, both routes off, with no error.
  if (top == nullptr || top->kind != yaml::Kind::kMapping) return keys;
  // As everywhere in the file, the last of repeated keys counts.
  const yaml::Node* targets = nullptr;
  const yaml::Node* health = nullptr;
  for (const auto& [key, value] : top->entries) {
    if (key->kind != yaml::Kind::kScalar) continue;
    if (key->value == kProbeTargets) targets = value;
    if (key->value == kHealthEndpoints) health = value;
  }
  // A null value, as in "health_endpoints:" with nothing after it, keeps the default false; any
  // other non-boolean refuses.
  if (health != nullptr && yaml::Resolve(*health) != yaml::Resolved::kNull) {
    std::optional<bool> on;
    if (yaml::Resolve(*health) == yaml::Resolved::kBool) on = yaml::ParseBool(health->value);
    if (!on) {
      return Error(fmt::format("health_endpoints on line {} is not true or false", health->line));
    }
    keys.health_endpoints = *on;
  }
  if (targets != nullptr && yaml::Resolve(*targets) != yaml::Resolved::kNull) {
    auto decoded = DecodeTargets(*targets);
    if (!decoded.ok()) return decoded.error();
    // Set even for an empty mapping, so /probe is served and answers every name as unknown.
    keys.probe = true;
    keys.probe_targets = std::move(*decoded);
  }
  return keys;
}

Result<RouteKeys> LoadRouteKeys(const std::string& path) {
  auto text = platform::base::ReadFile(path);
  // A read or parse failure is not reported here.
  if (!text.ok()) return RouteKeys();
  auto doc = yaml::Document::Parse(*text);
  if (!doc.ok()) return RouteKeys();
  return DecodeRouteKeys(*doc);
}

}  // namespace marlquist::server
