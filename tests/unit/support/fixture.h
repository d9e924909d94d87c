#pragma once
// Test support: the bytes of a file under tests/fixtures/<dir>/; a missing one fails the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "slurp.h"

namespace marlquist::testing_support {

inline std::string Fixture(std::string_view dir, std::string_view name) {
  const auto path = std::filesystem::path(MQ_TEST_FIXTURES) / dir / name;
  auto bytes = Slurp(path);
  EXPECT_TRUE(bytes.has_value()) << "missing fixture " << path;
  return bytes.value_or("");
}

}  // namespace marlquist::testing_support
