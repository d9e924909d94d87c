#pragma once
// Resolution of YAML scalars. The accepted forms:
//   null     an empty value, ~, null, Null, NULL (and the !!null tag)
//   boolean  true/True/TRUE, false/False/FALSE (YAML 1.2) and yes/no/on/off in the same three
//            casings (YAML 1.1); y/n are texts
//   integer  [-+]?[0-9]+ (leading zeros stay decimal), 0x[0-9a-fA-F]+, 0o[0-7]+ (YAML 1.2 core)
//   float    [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf, .nan (any of
//            the three casings)
// A quoted scalar is a text whatever it holds; an explicit tag decides for itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/yaml/document.h"

namespace marlquist::platform::yaml {

enum class Resolved { kNull, kBool, kInt, kFloat, kStr, kOther };

// What a node resolves to: a plain scalar by its form, a tagged one by its tag.
Resolved Resolve(const Node& node);
// The short form of the node's tag for messages: !!str, !!int, !!map, ...
std::string ShortTag(const Node& node);

std::optional<bool> ParseBool(std::string_view s);
std::optional<int64_t> ParseInt(std::string_view s);  // nullopt also when out of range
std::optional<double> ParseFloat(std::string_view s);

}  // namespace marlquist::platform::yaml
