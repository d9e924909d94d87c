#include <gtest/gtest.h>

#include <string>

#include "platform/units/bytes.h"

namespace marlquist::platform::units {
namespace {

struct BytesCase {
  std::string text;
  uint64_t bytes;
};

TEST(ParseBytes, AcceptsNumbersWithUnits) {
  const BytesCase cases[] = {
      {"512", 512},
      {"0", 0},
      {"10MB", 10'000'000},
      {"10 mb", 10'000'000},
      {"10MiB", 10ull * 1024 * 1024},
      {"1.5k", 1500},
      {"1,000", 1000},
      {"1,5,0,0 B", 1500},
      {"7 b  ", 7},
      {"7\t\n", 7},
      {"7\u00a0kb\u3000", 7000},  // Unicode spaces count as white space
      {"2KB", 2000},
      {"2Ki", 2048},
      {"3 KiB", 3072},
      {"1g", 1'000'000'000},
      {"1 GiB", 1ull << 30},
      {"1t", 1'000'000'000'000},
      {"1TiB", 1ull << 40},
      {"1pb", 1'000'000'000'000'000},
      {"1pib", 1ull << 50},
      {"1E", 1'000'000'000'000'000'000},
      {"15eib", 15ull << 60},
      {"1.", 1},
      {".5kb", 500},
      {"0.0001", 0},  // truncated to whole bytes
      {"2.9999", 2},
      {"18446744073709549568", 18446744073709549568ull},  // largest double below 2^64
      {"0." + std::string(400, '0') + "1", 0},            // underflows to zero, no error
  };
  for (const auto& c : cases) {
    auto got = ParseBytes(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseBytes, RefusesWithReason) {
  const ErrorCase cases[] = {
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"ten", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"-5", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"+5", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {" 5", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {",", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"1.2.3k", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"1,0.0.1", R"(strconv.ParseFloat: parsing "10.0.1": invalid syntax)"},
      {"1" + std::string(400, '0'),
       "strconv.ParseFloat: parsing \"1" + std::string(400, '0') + "\": value out of range"},
      {"10 XB", "unhandled size name: xb"},
      {"10 M B", "unhandled size name: m b"},
      {"1e3", "unhandled size name: e3"},
      {"5 KIBS ", "unhandled size name: kibs"},
      {"5mbit", "unhandled size name: mbit"},
      {"18446744073709551615", "too large: 18446744073709551615"},  // rounds to 2^64
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"16EiB", "too large: 16EiB"},
      {"18.5 EB", "too large: 18.5 EB"},
      {"99999999999999999999 PB", "too large: 99999999999999999999 PB"},
  };
  for (const auto& c : cases) {
    auto got = ParseBytes(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace marlquist::platform::units
