#pragma once
// Test support: a whole file's bytes, or nothing when it cannot be opened.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace marlquist::testing_support {

inline std::optional<std::string> Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace marlquist::testing_support
