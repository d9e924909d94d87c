#include <gtest/gtest.h>

#include <string>

#include "platform/expo/utf8.h"

namespace marlquist::platform::expo {
namespace {

// The word-at-a-time shortcut must see a byte at every position of every short length.
TEST(Utf8, EveryPositionOfShortTexts) {
  const struct {
    std::string insert;
    bool valid;
  } cases[] = {
      {"\xc3\xa9", true},          // é
      {"\xe2\x82\xac", true},      // €
      {"\xff", false},             // never valid
      {"\xc3", false},             // cut short
      {"\xed\xa0\x80", false},     // a surrogate
      {"\xf0\x9f\x98\x80", true},  // outside the basic plane
  };
  for (size_t len = 0; len <= 20; ++len) {
    EXPECT_TRUE(IsValidUtf8(std::string(len, 'a'))) << len;
    for (size_t at = 0; at <= len; ++at) {
      for (const auto& c : cases) {
        std::string s(len, 'a');
        s.insert(at, c.insert);
        EXPECT_EQ(IsValidUtf8(s), c.valid) << len << " " << at << " " << c.insert;
      }
    }
  }
}

}  // namespace
}  // namespace marlquist::platform::expo
