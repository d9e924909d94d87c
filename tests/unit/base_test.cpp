#include <gtest/gtest.h>

#include "platform/base/duration.h"
#include "platform/base/quote.h"
#include "platform/base/result.h"

namespace marlquist::platform::base {
namespace {

TEST(Quote, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\n", R"("line\n")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII stays
      {"\xff\xfe", R"("\xff\xfe")"},                                 // invalid UTF-8 bytes
      {"\xc3", R"("\xc3")"},                                         // truncated sequence
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                               // zero-width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji prints
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Duration, FormatTable) {
  using std::chrono::nanoseconds;
  const struct {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {500'000'000, "500ms"},
      {1'000'000, "1ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {604'800'000'000'000, "168h0m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-2'000'000, "-2ms"},
      {-90'000'000'000, "-1m30s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(Duration, ParseTable) {
  const struct {
    std::string in;
    bool ok;
    int64_t ns;
    std::string err;
  } cases[] = {
      {"0", true, 0, ""},
      {"-0", true, 0, ""},
      {"1s", true, 1'000'000'000, ""},
      {"1.5s", true, 1'500'000'000, ""},
      {"1h30m", true, 5'400'000'000'000, ""},
      {"-2ms", true, -2'000'000, ""},
      {"+5us", true, 5'000, ""},
      {"3\xc2\xb5s", true, 3'000, ""},
      {"3\xce\xbcs", true, 3'000, ""},
      {".5s", true, 500'000'000, ""},
      {"1.s", true, 1'000'000'000, ""},
      {"2562047h47m16.854775807s", true, INT64_MAX, ""},
      {"", false, 0, R"(time: invalid duration "")"},
      {"1", false, 0, R"(time: missing unit in duration "1")"},
      {"1x", false, 0, R"(time: unknown unit "x" in duration "1x")"},
      {"abc", false, 0, R"(time: invalid duration "abc")"},
      {".s", false, 0, R"(time: invalid duration ".s")"},
      {"9999999999h", false, 0, R"(time: invalid duration "9999999999h")"},
      {"2562047h47m16.854775808s", false, 0,
       R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->count(), c.ns) << c.in;
    } else {
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(Error, CauseChainAndCodes) {
  Error inner("boom", 7);
  Error outer = Wrap(inner, "failed to do {}: {}", "x", inner.message());
  EXPECT_EQ(outer.message(), "failed to do x: boom");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "boom");
  EXPECT_TRUE(outer.Is(7));
  EXPECT_FALSE(outer.Is(8));
  Result<int> r = outer;
  EXPECT_FALSE(r.ok());
  Result<int> v = 3;
  EXPECT_EQ(*v, 3);
  EXPECT_EQ(fmt::format("{}", outer), "failed to do x: boom");
}

}  // namespace
}  // namespace marlquist::platform::base
